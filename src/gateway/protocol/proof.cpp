#include "gateway/protocol/proof.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "core/encoding.h"
#include "gateway/protocol/code.h"

namespace halvane::gateway {

proofBytes gatewayProofRaw(std::string_view code, std::string_view message) {
  const gatewayKeyBytes key = gatewayKey(code);
  proofBytes out{};
  unsigned int len = 0;
  // HMAC-SHA-256 fails only when memory runs out; a zero proof must never be sent or
  // accepted in its place, so the process ends instead.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string gatewayProof(std::string_view code, std::string_view message) {
  const proofBytes raw = gatewayProofRaw(code, message);
  return encodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool proofsEqual(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  return CRYPTO_memcmp(received.data(), expected.data(), received.size()) == 0;
}

}  // namespace halvane::gateway
