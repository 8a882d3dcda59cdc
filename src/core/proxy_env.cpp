/*
 * Decides which proxy variable, if any, applies to one connection. proxyFromEnvironment picks the
 * first non-blank variable for the scheme, then drops it if noProxyExempts finds the host in the
 * exception list. That check parses the host once, as an IP address or a name, then walks the
 * list, splitting each token and comparing it by network prefix or by name suffix. The environment
 * is reached only through the caller's lookup, and no state is kept between calls.
 */
#include "core/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "core/text.h"

namespace halvane {
namespace {

// An IP address as bytes (4 or 16), or nothing for a host name.
struct IPBytes {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IPBytes> parseIP(std::string_view text) {
  // A zone names an interface of this machine, not part of the address to compare.
  text = text.substr(0, text.find('%'));
  std::string s(text);
  IPBytes ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Compares whole bytes, then the leading bits of the last one: for 10 bits the masks are 0xff and
// 0xc0. Zero bits match any address. Both addresses must be of one family and bits within its
// width, which matchesIP ensures.
bool samePrefix(const IPBytes& a, const IPBytes& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::string_view stripFinalDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One NO_PROXY entry split into what it names and the port it is limited to.
struct NoProxyEntry {
  std::string pattern;
  std::optional<unsigned> port;
  bool valid = true;
};

NoProxyEntry splitEntry(std::string_view token) {
  NoProxyEntry e;
  std::optional<std::string_view> portText;
  if (token.starts_with('[')) {
    auto close = token.find(']');
    if (close == std::string_view::npos) return {std::string(token), std::nullopt, false};
    e.pattern = std::string(token.substr(1, close - 1));
    std::string_view after = token.substr(close + 1);
    if (after.starts_with(':')) {
      portText = after.substr(1);
    } else if (after.starts_with('/')) {
      e.pattern += after;  // "[fe80::]/10": the network length may follow the brackets
    } else if (!after.empty()) {
      e.valid = false;
    }
  } else if (auto first = token.find(':'); first != std::string_view::npos && token.rfind(':') == first) {
    // Exactly one colon, so this cannot be IPv6: "example.com:8080" splits into the name and 8080.
    e.pattern = std::string(token.substr(0, first));
    portText = token.substr(first + 1);
  } else {
    // A name, an IPv4 address, or a bare IPv6 address (which cannot carry a port).
    e.pattern = std::string(token);
  }
  if (portText) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText->data(), portText->data() + portText->size(), port);
    // from_chars stops at the first non-digit without an error, so "80x" would pass as 80 without
    // allDigits, which also refuses an empty port.
    if (!allDigits(*portText) || ec != std::errc() || port > 65535) e.valid = false;
    e.port = port;
  }
  return e;
}

bool matchesIP(const IPBytes& host, std::string_view pattern) {
  // Without a "/" the whole address must match, 32 or 128 bits.
  int bits = host.bits();
  if (auto slash = pattern.find('/'); slash != std::string_view::npos) {
    std::string_view bitsText = pattern.substr(slash + 1);
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // A length too long for the host's family cannot match, and refusing it here keeps samePrefix
    // inside the array.
    if (!allDigits(bitsText) || ec != std::errc() || bits > host.bits()) return false;
    pattern = pattern.substr(0, slash);
  }
  auto ip = parseIP(pattern);
  return ip && ip->family == host.family && samePrefix(*ip, host, bits);
}

// Expects host already in lower case and without its final dot, as noProxyExempts prepares it;
// only the pattern is normalised here.
bool matchesName(std::string_view host, std::string_view pattern) {
  pattern = stripFinalDot(pattern);
  if (pattern.starts_with("*."))
    pattern.remove_prefix(2);
  else if (pattern.starts_with('.'))
    pattern.remove_prefix(1);
  if (pattern.empty()) return false;
  std::string p = toLowerASCII(pattern);
  if (p.size() == host.size()) return p == host;
  // The character before the suffix must be a dot: "example.com" matches "api.example.com" but not
  // "notexample.com".
  return p.size() < host.size() && host.ends_with(p) && host[host.size() - p.size() - 1] == '.';
}

// The first of the names whose value is not empty, as libcurl reads the environment.
std::optional<ProxySetting> firstSet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value(trimSpace(env(name)));
    // A variable holding only blanks counts as unset, so the next name is tried.
    if (!value.empty()) return ProxySetting{name, std::move(value)};
  }
  return std::nullopt;
}

}  // namespace

bool noProxyExempts(std::string_view list, std::string_view host, std::uint16_t port) {
  // inet_pton does not accept brackets, so "[::1]" would otherwise be compared as a name.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto ip = parseIP(host);
  std::string name = toLowerASCII(stripFinalDot(host));

  size_t i = 0;
  while (i < list.size()) {
    auto end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view token = list.substr(i, end - i);
    i = end + 1;
    if (token.empty()) continue;
    // Tested before the split, since matchesName would take a lone "*" literally.
    if (token == "*") return true;
    NoProxyEntry e = splitEntry(token);
    // An unreadable entry is skipped alone; the rest of the list still counts.
    if (!e.valid || (e.port && *e.port != port)) continue;
    if (ip ? matchesIP(*ip, e.pattern) : matchesName(name, e.pattern)) return true;
  }
  return false;
}

std::optional<ProxySetting> proxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                 std::uint16_t port, const EnvLookup& env) {
  std::optional<ProxySetting> proxy;
  if (scheme == "https") {
    proxy = firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else if (scheme == "http") {
    proxy = firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  }
  if (!proxy) return std::nullopt;
  auto exceptions = firstSet(env, {"no_proxy", "NO_PROXY"});
  // An exemption means a direct connection; no later proxy variable is tried.
  if (exceptions && noProxyExempts(exceptions->value, host, port)) return std::nullopt;
  return proxy;
}

}  // namespace halvane
