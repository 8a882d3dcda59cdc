#pragma once

#include <chrono>
#include <cstddef>

namespace halvane {

// The tunnel relay handshake's fixed numbers, used by both ends: the gateway that serves it
// and the connector that dials it. Sizes and the acknowledgement are part of the protocol
// every peer (the phone app included) speaks.

// Tunnel relay handshake: connector nonce, gateway nonce, raw HMAC-SHA-256 proof, then
// the two-byte acknowledgement.
inline constexpr std::size_t kRelayNonceBytes = 24;
inline constexpr std::size_t kRelayProofBytes = 32;
inline constexpr char kRelayAck[2] = {'O', 'K'};
// From accept (gateway) or from the open connection (connector) to the acknowledgement.
inline constexpr std::chrono::seconds kRelayHandshakeTimeout{8};
// The connector's TCP connect to the gateway's tunnel port.
inline constexpr std::chrono::seconds kRelayConnectTimeout{8};

}  // namespace halvane
