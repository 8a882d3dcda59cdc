#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/keys.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "core/tcp_dial.h"
#include "ssh/handles.h"
#include "tunnel/host_key.h"
#include "tunnel/stream.h"

namespace halvane {

// One way of reaching the tunnel server. dial holds the run's context and the device's
// settings; it returns a stream on which the SSH handshake can begin at once, or an error
// whose text fits after "<name>失败：".
struct tunnelAttempt {
  std::string name;
  std::function<Result<TunnelStream>()> dial;
};

// The ways that apply to the device, in the order they are tried: with a saved relay only
// the gateway, otherwise direct SSH and then the WebSocket tunnel.
std::vector<tunnelAttempt> tunnelAttempts(const RunContext& ctx, const runtimeConfig& cfg);

// Direct TCP to the tunnel server, within the direct connect limit.
Result<TunnelStream> dialDirect(const RunContext& ctx, const std::string& host, std::int64_t port);

// The tunnel links nothing of the gateway, which stands beside it: the connector plugs the
// gateway's way to the tunnel server in at start-up. dial opens a socket through relay's
// gateway on which the tunnel server's SSH stream begins, or fails with the line to show.
using GatewayTunnelDial = std::function<Result<UniqueFd>(const RunContext&, const relayConfig&)>;
void setGatewayTunnelDial(GatewayTunnelDial dial);

// Through the LAN gateway of relay, by the way plugged in; without one, a device paired
// through a gateway fails honestly.
Result<TunnelStream> dialGatewayTunnel(const RunContext& ctx, const relayConfig& relay);

// What the client handshake needs, built once per session.
struct sshClientSettings {
  std::string user;
  SshKey signer;  // the tunnel key, the only key offered
  hostKeyCheck checkHostKey;
  std::string hostKeyAlgorithms;  // comma-separated, as the library takes them
};

// An authenticated client session and the stream it runs on. The session is declared
// last so that it is freed first: it still refers to the stream's descriptor.
struct TunnelClient {
  TunnelStream stream;
  SshSessionPtr session;
};

// Runs the client handshake (identification, key exchange, the pinned host-key check,
// public-key authentication) on a connected stream, within the handshake limit.
Result<TunnelClient> sshClientHandshake(const RunContext& ctx, TunnelStream stream, const std::string& host,
                                        std::int64_t port, const sshClientSettings& settings);

// The error code of a refusal of the device's own credentials: the tunnel server's refusal
// of its key, or the service's refusal of the WebSocket tunnel's device credentials. Either
// may mean that the device was removed at the service.
std::error_code credentialsRefusedCode();
bool isCredentialsRefused(const Error& e);

// Tries the device's ways in order and returns the first that completes the handshake.
// The error lists every failed way, "；"-separated, in order; it is a refusal of the
// credentials (isCredentialsRefused) when any way ended in one.
Result<TunnelClient> dialTunnelSSH(const RunContext& ctx, const sshClientSettings& settings,
                                   const runtimeConfig& cfg);

// The same over a given list of ways; handshake is replaceable so the ordering and the
// failure lines can be checked without a server.
using sshHandshakeFn = std::function<Result<TunnelClient>(TunnelStream)>;
Result<TunnelClient> dialTunnelSSHVia(const std::vector<tunnelAttempt>& attempts,
                                      const sshHandshakeFn& handshake);

}  // namespace halvane
