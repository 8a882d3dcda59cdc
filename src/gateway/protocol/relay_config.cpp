/*
 * Splits a typed address at its colons into host, API port and tunnel port, and returns them with
 * the normalised code as one relayConfig, or stops at the first error. Both ports start at their
 * defaults and are replaced only by a part that is present and not empty.
 */
#include "gateway/protocol/relay_config.h"

#include <vector>

#include "core/host_port.h"
#include "core/text.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"

namespace halvane::gateway {

Result<relayConfig> parseRelayConfig(std::string_view address, std::string_view code) {
  std::string_view addr = trimSpace(address);
  std::string normal = normalizeGatewayCode(code);
  if (addr.empty() || normal.empty()) return Error("请填写手机地址和手机网关配对码");

  // An empty piece is kept, so a port's position never shifts: "host::82" gives "host", "" and
  // "82". Even an address without a colon yields one part, which makes parts[0] valid below.
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t colon = addr.find(':', from);
    parts.push_back(
        addr.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  // The host is checked as well as the count: "::1" splits into just three parts and is refused
  // for its empty first one.
  if (parts.size() > 3 || trimSpace(parts[0]).empty())
    return Error("手机地址格式应为 IP[:API端口[:隧道端口]]");

  relayConfig relay;
  relay.Host = std::string(trimSpace(parts[0]));
  relay.APIPort = kDefaultAPIPort;
  relay.TunnelPort = kDefaultTunnelPort;
  relay.Code = std::move(normal);
  // A port as the user wrote it: an optional sign and digits, no blanks, 1-65535.
  if (parts.size() > 1 && !parts[1].empty()) {
    auto port = parsePort(parts[1], PortSign::allow);
    if (!port) return Error("手机 API 端口无效");
    relay.APIPort = *port;
  }
  if (parts.size() > 2 && !parts[2].empty()) {
    auto port = parsePort(parts[2], PortSign::allow);
    if (!port) return Error("手机隧道端口无效");
    relay.TunnelPort = *port;
  }
  return relay;
}

}  // namespace halvane::gateway
