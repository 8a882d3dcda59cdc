// The proxy variables of the environment: the input is split at NUL bytes into HTTPS_PROXY,
// NO_PROXY and the host to reach. Never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/https_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  parts.resize(3);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 443;
  (void)halvane::noProxyExempts(parts[1], parts[2], port);
  auto env = [&](const char* name) -> std::string {
    if (std::strcmp(name, "HTTPS_PROXY") == 0) return parts[0];
    if (std::strcmp(name, "NO_PROXY") == 0) return parts[1];
    return {};
  };
  (void)halvane::httpsProxyFor(parts[2], port, env);
  return 0;
}
