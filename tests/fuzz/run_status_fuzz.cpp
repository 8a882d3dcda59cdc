// connector.status as --status reads it: never crash, and never a time before the epoch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "autostart/run_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = halvane::parseRunStatusText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (st && st->sinceEpochSeconds < 0) std::abort();
  return 0;
}
