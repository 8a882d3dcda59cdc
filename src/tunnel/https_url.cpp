/*
 * Splits absolute URLs into pieces and derives from the connector API's URL the address of the
 * WebSocket tunnel. parseURL cuts the text from the outside in and checks the host's characters;
 * tunnelURLFromAPI keeps its user information, host and port and rewrites the path. Those pieces
 * stay percent-encoded, and decoding happens only in splitUserInfo, after the name and password
 * are separated.
 */
#include "tunnel/https_url.h"

#include "core/host_port.h"
#include "core/text.h"
#include "tunnel/https_constants.h"

namespace halvane {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Registered names and IPv4 literals: unreserved characters, sub-delimiters and percent escapes.
// A blank or a slash in a host is a typing error that would otherwise reach DNS.
bool validRegName(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validIPv6Literal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.') continue;
    // A zone ("%25eth0") may follow the address.
    if (c == '%' || isAlpha(c) || c == '-' || c == '_' || c == '~') continue;
    return false;
  }
  // The colon tells an address from a name: "[abc]" passes the character loop but is refused here.
  return s.find(':') != std::string_view::npos;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  ParsedURL url;
  url.scheme = toLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // A bare "localhost:8080" ends here: "localhost" passes as a scheme, but "8080" has no "//".
  // httpsProxyFor therefore prefixes such values before parsing.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Fragment and query go before the search for "/" and "@", since either may hold those
  // characters: in "host?next=/a" the slash starts no path.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

  // The last "@" ends the user information: a password may itself hold an unescaped "@".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  auto split = splitHostPort(authority);
  if (!split) return std::nullopt;
  if (split->bracketed ? !validIPv6Literal(split->host) : !validRegName(split->host)) return std::nullopt;
  url.host = std::string(split->host);
  if (url.host.empty()) return std::nullopt;
  // "host:" means the scheme's port, as in "host".
  if (split->port && !split->port->empty()) {
    url.port = parsePort(*split->port);
    if (!url.port) return std::nullopt;
  }
  return url;
}

std::pair<std::string, std::string> splitUserInfo(std::string_view userInfo) {
  // The first ":" separates, and it is sought before decoding: "a%3Ab:c:d" gives the name "a:b"
  // and the password "c:d".
  auto colon = userInfo.find(':');
  std::string password =
      colon == std::string_view::npos ? std::string() : percentDecode(userInfo.substr(colon + 1));
  return {percentDecode(userInfo.substr(0, colon)), std::move(password)};
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Output is
    // not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The API URL's scheme is not kept, so an http URL without a port gets this default too.
std::uint16_t TunnelURL::portOr443() const {
  return port.value_or(kWssDefaultPort);
}

std::string TunnelURL::authority() const {
  std::string out = bracketHost(host);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// User information goes in as written, so the result contains any password the API URL had.
std::string TunnelURL::text() const {
  std::string out = "wss://";
  if (userInfo) out += *userInfo + "@";
  return out + authority() + path;
}

Result<TunnelURL> tunnelURLFromAPI(std::string_view apiURL) {
  const Error invalid("Halvane API 地址无效，无法建立 HTTPS 隧道");
  // Host and path go on to C interfaces (resolver, TLS name check), which would stop at a NUL.
  if (hasNul(apiURL)) return invalid;
  auto parsed = parseURL(trimSpace(apiURL));
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return invalid;

  std::string_view path = trimTrailingSlashes(parsed->path);
  constexpr std::string_view kAPISuffix = "/api/connectors";
  // The suffix starts with a slash, so only whole segments match. "/base/api/connectors/" loses
  // its last slash, then the suffix, and ends as "/base/connector-tunnel"; a path without the
  // suffix is just extended.
  if (path.ends_with(kAPISuffix)) path.remove_suffix(kAPISuffix.size());
  path = trimTrailingSlashes(path);

  TunnelURL url;
  // path still views parsed->path, so that string must not be moved from before url.path is built.
  url.userInfo = std::move(parsed->userInfo);
  url.host = std::move(parsed->host);
  url.port = parsed->port;
  url.path = std::string(path) + "/connector-tunnel";
  return url;
}

}  // namespace halvane
