#include "gateway/protocol/relay_config.h"

#include <vector>

#include "core/text.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"

namespace halvane::gateway {
namespace {

// A decimal port as the user wrote it: an optional sign and digits, no blanks, 1-65535.
bool parsePort(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Anything past five digits (after leading zeros) is out of range; stop before overflow.
    if (value > 65535) return false;
    value = value * 10 + (c - '0');
  }
  if (negative || value < 1 || value > 65535) return false;
  out = value;
  return true;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

Result<relayConfig> parseRelayConfig(std::string_view address, std::string_view code) {
  std::string_view addr = trimSpace(address);
  std::string normal = normalizeGatewayCode(code);
  if (addr.empty() || normal.empty()) return Error("请填写手机地址和手机网关配对码");

  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t colon = addr.find(':', from);
    parts.push_back(
        addr.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() > 3 || trimSpace(parts[0]).empty())
    return Error("手机地址格式应为 IP[:API端口[:隧道端口]]");

  relayConfig relay;
  relay.Host = std::string(trimSpace(parts[0]));
  relay.APIPort = kDefaultAPIPort;
  relay.TunnelPort = kDefaultTunnelPort;
  relay.Code = std::move(normal);
  if (parts.size() > 1 && !parts[1].empty() && !parsePort(parts[1], relay.APIPort)) {
    return Error("手机 API 端口无效");
  }
  if (parts.size() > 2 && !parts[2].empty() && !parsePort(parts[2], relay.TunnelPort)) {
    return Error("手机隧道端口无效");
  }
  return relay;
}

std::string relayAPIURL(const relayConfig& relay) {
  return "http://" + bracketed(relay.Host) + ":" + std::to_string(relay.APIPort) + "/connectors";
}

}  // namespace halvane::gateway
