// Base64 text from outside (gateway messages, the executor's directory check, key files) in
// both forms: never crash; what the strict decoders accept encodes back to the same text (one
// text per byte string), and the lenient form accepts at least what the strict one does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = decodeBase64URL(text);
  auto lenient = decodeBase64URL(text, StrayBits::ignore);
  if (url && (encodeBase64URL(*url) != text || !lenient || *lenient != *url)) std::abort();
  auto standard = decodeBase64(text);
  if (standard && encodeBase64(*standard) != text) std::abort();
  return 0;
}
