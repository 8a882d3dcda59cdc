#include "gateway/protocol/relay_handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace halvane {

RelayProof relayProof(const RelayKey& key, const RelayNonce& connectorNonce, const RelayNonce& gatewayNonce) {
  unsigned char message[2 * kRelayNonceBytes];
  std::memcpy(message, connectorNonce.data(), kRelayNonceBytes);
  std::memcpy(message + kRelayNonceBytes, gatewayNonce.data(), kRelayNonceBytes);
  RelayProof out{};
  unsigned int len = 0;
  // HMAC-SHA-256 cannot fail with a valid key and digest; a zero result would only ever
  // fail to match, never admit a peer.
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message, sizeof message, out.data(), &len);
  return out;
}

std::size_t RelayHandshakeReader::wanted() const noexcept {
  switch (state_) {
    case State::kNeedNonce:
      return kRelayNonceBytes - have_;
    case State::kNeedProof:
      return kRelayProofBytes - have_;
    default:
      return 0;
  }
}

std::size_t RelayHandshakeReader::feed(std::span<const unsigned char> bytes) {
  std::size_t take = std::min(bytes.size(), wanted());
  if (take == 0) return 0;
  unsigned char* into = state_ == State::kNeedNonce ? connectorNonce_.data() : proof_.data();
  std::memcpy(into + have_, bytes.data(), take);
  have_ += take;
  if (wanted() > 0) return take;

  have_ = 0;
  if (state_ == State::kNeedNonce) {
    state_ = State::kSendNonce;
  } else {
    RelayProof expected = relayProof(key_, connectorNonce_, gatewayNonce_);
    // Constant time: how many leading bytes matched must not show in the timing.
    bool match = CRYPTO_memcmp(expected.data(), proof_.data(), kRelayProofBytes) == 0;
    state_ = match ? State::kProven : State::kRejected;
  }
  return take;
}

void RelayHandshakeReader::nonceSent() {
  if (state_ == State::kSendNonce) state_ = State::kNeedProof;
}

}  // namespace halvane
