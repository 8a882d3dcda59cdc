// connector.pid as the stop reads it: never crash, and never a number that could signal
// more than one process (zero or a negative id).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "autostart/pid_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pid = halvane::parsePidText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (pid && *pid <= 0) std::abort();
  return 0;
}
