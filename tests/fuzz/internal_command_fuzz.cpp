// An exec request's command as the executor matches it against its internal commands (the
// directory check decodes and looks up a path): never crash, and only the exact probe word
// is answered as the probe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "executor/internal_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  auto reply = halvane::internalCommand(command);
  if (reply && !reply->output.empty() && command != "halvane-internal-ping") std::abort();
  return 0;
}
