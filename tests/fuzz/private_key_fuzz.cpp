// The key files tunnel_key and host_key as the loader reads them: never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)halvane::parsePrivateKey(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
