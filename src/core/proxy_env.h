#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// Reads one environment variable; an unset variable reads as empty.
using EnvLookup = std::function<std::string(const char* name)>;

// The proxy the environment names for a connection to scheme://host:port, chosen as libcurl
// chooses it, so that the service's requests and the tunnel's WebSocket take the same way: for
// "https" the first non-empty of https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; for "http"
// http_proxy (never HTTP_PROXY, which a web server's CGI environment lets a client set), then
// all_proxy, ALL_PROXY; none when the first non-empty of no_proxy and NO_PROXY exempts host:port.
struct ProxySetting {
  std::string variable;  // the variable it came from, for messages: the value may hold a password
  std::string value;     // as written, blanks around it trimmed
};
std::optional<ProxySetting> proxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                 std::uint16_t port, const EnvLookup& env);

// Whether a NO_PROXY list exempts host:port. Entries are separated by commas or blanks. A host
// name entry matches itself and its subdomains (a leading "." or "*." changes nothing); an IP
// entry matches that address, or with "/bits" that network; "*" matches everything; an entry
// with ":port" (IPv6 in brackets: "[::1]:443") only matches that port. Names ignore letter case
// and a final dot. Names never match IP literals and the other way round: nothing is resolved.
bool noProxyExempts(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace halvane
