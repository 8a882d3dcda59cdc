// A redirect's target as the service's answer gives it, reduced to its origin: never crash,
// and an origin, read again as a URL, is itself (so two answers cannot compare equal by
// accident of form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string origin = halvane::urlOrigin(std::string(reinterpret_cast<const char*>(data), size));
  if (origin.empty()) return 0;
  if (origin.find('\0') != std::string::npos || halvane::urlOrigin(origin) != origin) std::abort();
  return 0;
}
