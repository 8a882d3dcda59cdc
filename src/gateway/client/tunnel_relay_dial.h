#pragma once

#include "base/error.h"
#include "core/run_context.h"
#include "core/state.h"
#include "platform/fd.h"

// The connector's side of the tunnel relay: what it sends and expects on a connection to a
// LAN gateway's tunnel port before the tunnel server's SSH stream begins.
namespace halvane::gateway {

// On fd, a connected non-blocking TCP socket to relay's tunnel port: the connector's nonce,
// the gateway's nonce, the proof of the code, then the gateway's acknowledgement, all
// within the handshake limit from the call (relay_limits.h) and abandoned at once when the
// run stops. Reads exactly what the handshake holds, never a byte of the SSH stream that
// follows. Errors: the write's or read's own up to the proof; "手机网关认证失败"
// when the acknowledgement does not come (a wrong code looks the same as silence).
Status tunnelRelayHandshake(const RunContext& ctx, int fd, const relayConfig& relay);

// The way to the tunnel server through relay's gateway: TCP to its tunnel port within the
// relay's connect limit, then the handshake above. The socket returned carries the tunnel
// server's SSH stream from its first byte. "无法连接手机网关：%w" when the port cannot be
// reached, "手机网关认证失败" when the gateway does not acknowledge.
Result<UniqueFd> dialTunnelRelay(const RunContext& ctx, const relayConfig& relay);

}  // namespace halvane::gateway
