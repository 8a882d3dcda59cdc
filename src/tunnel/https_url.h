#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/host_port.h"

namespace halvane {

// The pieces of an absolute URL that the tunnel and its proxy need, still percent-encoded as
// written (the path is compared and rebuilt, never decoded, so an encoding survives unchanged).
struct ParsedURL {
  std::string scheme;  // lower case
  std::optional<std::string> userInfo;
  std::string host;  // an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string path;
};

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]; nothing when the
// text is not of that form, the host is empty or holds characters no host name has, or the port
// is not a number from 1 to 65535.
std::optional<ParsedURL> parseURL(std::string_view text);

// %XX escapes decoded; a malformed escape stays as written.
std::string percentDecode(std::string_view s);

// The name and the password of a URL's "user:password", each decoded on its own (an escaped
// ":" belongs to the name); the password is empty when there is no ":".
std::pair<std::string, std::string> splitUserInfo(std::string_view userInfo);

// Where the WebSocket tunnel of a service lives, derived from its connector API base URL.
struct TunnelURL {
  std::optional<std::string> userInfo;
  std::string host;
  std::optional<std::uint16_t> port;  // as the API URL names it; none means 443
  std::string path;

  std::uint16_t portOr443() const;
  // The Host header: host and port exactly as the URL carries them.
  std::string authority() const;
  // wss://[userinfo@]authority path
  std::string text() const;
};

// wss on the API URL's user information, host and port, with the path's final "/api/connectors"
// replaced by "/connector-tunnel"; query and fragment dropped. Fails with the user-facing
// "Halvane API 地址无效，无法建立 HTTPS 隧道" when the URL is unusable.
Result<TunnelURL> tunnelURLFromAPI(std::string_view apiURL);

}  // namespace halvane
