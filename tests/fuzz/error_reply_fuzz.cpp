// The body of a refused service request, read for its "error" text: never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)halvane::decodeErrorReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
