// One-line public keys come from the service: parsing must never crash, and a parsed key
// must print back to a line that parses to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = halvane::parseAuthorizedKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key) return 0;
  auto again = halvane::parseAuthorizedKey(halvane::authorizedKey(*key));
  if (!again || again->wireBlob() != key->wireBlob()) std::abort();
  return 0;
}
