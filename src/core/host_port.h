#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Hosts and ports as they are written in addresses and URLs: "host:port", "[v6]:port".
namespace halvane {

// host, or [host] for an IPv6 literal (any host holding ":"), so that a port can follow it.
std::string bracketHost(std::string_view host);

// bracketHost(host) ":" port
std::string joinHostPort(std::string_view host, std::int64_t port);

// An authority split at its port colon: "[v6]" or "[v6]:port" (the host without its brackets),
// otherwise at the last ":". `port` is empty when no ":" follows the host, and may be an empty
// text ("host:"). Nothing when a "[" is never closed or something other than ":" follows "]".
struct HostPortText {
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;  // the host was written in brackets
};
std::optional<HostPortText> splitHostPort(std::string_view authority);

// Whether a port text may carry a sign. Some user-typed fields have always accepted "+8080";
// a "-" reads but is never in range.
enum class PortSign { refuse, allow };

// A decimal port from 1 to 65535: digits only (leading zeros allowed), no blanks.
std::optional<std::uint16_t> parsePort(std::string_view text, PortSign sign = PortSign::refuse);

}  // namespace halvane
