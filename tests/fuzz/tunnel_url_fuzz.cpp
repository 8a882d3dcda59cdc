// The saved API URL turned into the WebSocket tunnel's URL: never crash, and a URL that is
// accepted has a host with no NUL byte (it goes to the resolver and the TLS name check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/https_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = halvane::tunnelURLFromAPI(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  if (url->host.empty() || url->host.find('\0') != std::string::npos) std::abort();
  return 0;
}
