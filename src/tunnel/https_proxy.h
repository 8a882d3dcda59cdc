#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/proxy_env.h"
#include "platform/os.h"

namespace halvane {

// An HTTP proxy that HTTPS connections go through with CONNECT.
struct HTTPProxy {
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  // Percent-decoded; Proxy-Authorization Basic is sent when the proxy URL carries user info.
  std::optional<std::string> user;
  std::string password;

  std::string address() const;  // host:port, for messages (never the password)
};

// The proxy for an HTTPS connection to host:port, as proxyFromEnvironment chooses it. None when
// no proxy applies; an error when the proxy's URL cannot be used (only an http proxy can).
Result<std::optional<HTTPProxy>> httpsProxyFor(std::string_view host, std::uint16_t port,
                                               const EnvLookup& env = environmentValue);

}  // namespace halvane
