#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvane {

// The fixed numbers of the gateway's serving side and of the tunnel relay's handshake (the
// protocol's ports and labels are in constants.h). Sizes and the acknowledgement are part
// of the protocol every peer (the phone app included) speaks; the limits on
// unauthenticated peers are ours and change nothing on the wire.

// Tunnel relay handshake: connector nonce, gateway nonce, raw HMAC-SHA-256 proof, then
// the two-byte acknowledgement.
inline constexpr std::size_t kRelayNonceBytes = 24;
inline constexpr std::size_t kRelayProofBytes = 32;
inline constexpr char kRelayAck[2] = {'O', 'K'};
// From accept (gateway) or from the open connection (connector) to the acknowledgement.
inline constexpr std::chrono::seconds kRelayHandshakeTimeout{8};
// The connector's TCP connect to the gateway's tunnel port.
inline constexpr std::chrono::seconds kRelayConnectTimeout{8};
// The gateway's TCP connect to the tunnel server.
inline constexpr std::chrono::seconds kRelayUpstreamConnectTimeout{12};
// Each direction of a relayed connection moves through a pipe of this size with splice(2):
// large enough that one system call carries a full socket buffer, small enough that many
// relayed tunnels stay within the unprivileged pipe allowance.
inline constexpr std::size_t kRelayPipeBytes = 256 * 1024;
// Splice rounds a direction takes before it lets the other connections of the event loop run.
inline constexpr int kRelayRoundsPerTurn = 16;

// The API relay.
inline constexpr std::chrono::seconds kAPIHeaderTimeout{5};
inline constexpr std::size_t kAPIHeaderLimitBytes = 16 * 1024;
inline constexpr std::size_t kAPIRequestBodyLimitBytes = 262144;
inline constexpr std::chrono::seconds kAPIUpstreamTimeout{30};
inline constexpr std::size_t kAPIUpstreamReplyLimitBytes = 131072;

// Connections that have not proven the code: a relay handshake, or an API connection that
// has not yet delivered a call sealed with the code. A new connection beyond the cap
// closes the oldest such one at once: a LAN peer that opens connections and lets them
// idle cannot lock out a client that knows the code, whose own connection is always the
// newest. Proven connections are never counted.
inline constexpr std::size_t kMaxPendingRelayConnections = 128;
inline constexpr std::size_t kMaxPendingAPIConnections = 128;

}  // namespace halvane
