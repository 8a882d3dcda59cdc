#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "gateway/protocol/relay_limits.h"

namespace halvane {

using RelayKey = std::array<unsigned char, 32>;
using RelayNonce = std::array<unsigned char, kRelayNonceBytes>;
using RelayProof = std::array<unsigned char, kRelayProofBytes>;

// HMAC-SHA-256 under the gateway key over the connector's nonce followed by the gateway's:
// what a connector sends to prove it knows the code. No label is mixed in, so both nonces
// must be fresh for a recorded handshake to be useless.
RelayProof relayProof(const RelayKey& key, const RelayNonce& connectorNonce, const RelayNonce& gatewayNonce);

// The gateway's side of the handshake as a reader of the bytes the connector sends. It asks
// for exactly what the current step needs (wanted()), so the caller never reads a byte of
// the relayed stream that follows the proof.
class RelayHandshakeReader {
 public:
  enum class State {
    kNeedNonce,  // reading the connector's 24-byte nonce
    kSendNonce,  // nonce complete: the gateway's nonce goes out now (gatewayNonce())
    kNeedProof,  // reading the 32-byte proof
    kProven,     // the proof matched
    kRejected,   // it did not; the connection is to be closed without a word
  };

  RelayHandshakeReader(const RelayKey& key, const RelayNonce& gatewayNonce)
      : key_(key), gatewayNonce_(gatewayNonce) {}

  State state() const noexcept { return state_; }
  // Bytes still missing in the current reading step; 0 outside them.
  std::size_t wanted() const noexcept;
  // Takes the next bytes; returns how many it used (at most wanted()).
  std::size_t feed(std::span<const unsigned char> bytes);
  // After kSendNonce: the caller has written the gateway's nonce; the proof is read next.
  void nonceSent();
  const RelayNonce& gatewayNonce() const noexcept { return gatewayNonce_; }

 private:
  RelayKey key_;
  RelayNonce gatewayNonce_;
  RelayNonce connectorNonce_{};
  RelayProof proof_{};
  std::size_t have_ = 0;
  State state_ = State::kNeedNonce;
};

}  // namespace halvane
