#include "core/host_port.h"

#include <charconv>

namespace halvane {

std::string bracketHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  return bracketHost(host) + ":" + std::to_string(port);
}

std::optional<HostPortText> splitHostPort(std::string_view authority) {
  HostPortText out;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    out.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
    }
    return out;
  }
  auto colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view text, PortSign sign) {
  if (sign == PortSign::allow && !text.empty()) {
    if (text.front() == '-') return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
  }
  // from_chars alone would take a sign of its own on some types; the first character must be
  // a digit, and every other one too.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace halvane
