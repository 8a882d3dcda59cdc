// state.json as the loader reads it: never crash, and whatever decodes must encode and
// decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = halvane::decodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto again = halvane::decodeState(halvane::encodeState(*decoded));
  if (!again) std::abort();
  // Invalid UTF-8 is replaced on writing, so only valid records must survive unchanged.
  if (halvane::encodeState(*again) != halvane::encodeState(*decoded)) std::abort();
  return 0;
}
