// The gateway's side of the tunnel relay handshake as a LAN peer drives it: any bytes, in
// any pieces. Never crash, never take more than the step asks for, and admit a peer only
// with the proof of the nonces actually exchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gateway/protocol/code.h"
#include "gateway/protocol/relay_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvane::RelayHandshakeReader;
  using State = RelayHandshakeReader::State;
  static const halvane::RelayKey key = halvane::gateway::gatewayKey("ABCDEF");
  halvane::RelayNonce gatewayNonce;
  gatewayNonce.fill(0x42);

  // The first byte chooses the piece size, so the same bytes arrive in many splittings.
  const std::size_t piece = size > 0 ? (data[0] % 40) + 1 : 1;
  RelayHandshakeReader reader(key, gatewayNonce);
  halvane::RelayNonce connectorNonce{};
  std::size_t at = size > 0 ? 1 : 0, nonceHave = 0;
  while (at < size) {
    if (reader.state() == State::kSendNonce) reader.nonceSent();
    std::size_t wanted = reader.wanted();
    if (wanted == 0) break;
    std::size_t n = std::min({piece, size - at, wanted});
    const State before = reader.state();
    std::size_t used = reader.feed({data + at, n});
    if (used != n) std::abort();
    if (before == State::kNeedNonce) {
      std::memcpy(connectorNonce.data() + nonceHave, data + at, used);
      nonceHave += used;
    }
    at += used;
  }
  if (reader.state() == State::kProven) {
    // Only the real proof over these nonces gets here.
    halvane::RelayProof expected = halvane::relayProof(key, connectorNonce, gatewayNonce);
    if (std::memcmp(expected.data(), data + at - expected.size(), expected.size()) != 0) std::abort();
  }
  if (reader.wanted() == 0 && reader.feed({data, size}) != 0) std::abort();
  return 0;
}
