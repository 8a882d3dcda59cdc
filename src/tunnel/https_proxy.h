#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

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

// Reads one environment variable; an unset variable reads as empty.
using EnvLookup = std::function<std::string(const char* name)>;
std::string processEnv(const char* name);

// The proxy for an HTTPS connection to host:port, as the environment names it: the first non-empty
// of HTTPS_PROXY and https_proxy, unless the first non-empty of NO_PROXY and no_proxy exempts the
// host. None when no proxy applies; an error when the proxy's URL cannot be used.
Result<std::optional<HTTPProxy>> httpsProxyFor(std::string_view host, std::uint16_t port,
                                               const EnvLookup& env = processEnv);

// Whether a NO_PROXY list exempts host:port. Entries are separated by commas or blanks. A host
// name entry matches itself and its subdomains (a leading "." or "*." changes nothing); an IP
// entry matches that address, or with "/bits" that network; "*" matches everything; an entry
// with ":port" (IPv6 in brackets: "[::1]:443") only matches that port. Names ignore letter case
// and a final dot. Names never match IP literals and the other way round: nothing is resolved.
bool noProxyExempts(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace halvane
