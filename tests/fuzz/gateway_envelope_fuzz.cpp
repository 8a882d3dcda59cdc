// The envelope opener as a gateway peer reaches it: the envelope's JSON text first, then
// the opening, then the plaintext's JSON. Never crash; whatever is sealed must open again
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvane::gateway;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto env = decodeGatewayEnvelope(input)) {
    (void)openGatewayPayload("ABCDEF", env->Nonce, env->Data);
  }
  // The same bytes as plaintext reach the JSON reader behind a valid tag.
  auto sealed = sealGatewayText("ABCDEF", input);
  if (!sealed) std::abort();
  auto plain = openGatewayText("abc-def", sealed->Nonce, sealed->Data);
  if (!plain || *plain != input) std::abort();
  (void)openGatewayPayload("ABCDEF", sealed->Nonce, sealed->Data);
  return 0;
}
