// The entry's --via-phone / --phone-code: which LAN gateway a pairing from the command line
// travels through.
#include <chrono>

#include "core/text.h"
#include "entry/modes.h"
#include "gateway/client/discovery_search.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/relay_config.h"

namespace halvane {

Result<std::optional<relayConfig>> relayFromOptions(const Options& o) {
  std::string_view via = trimSpace(o.viaPhone);
  if (via.empty()) return std::optional<relayConfig>();
  auto relay = toLowerASCII(via) == "auto"
                   ? gateway::discoverPhoneGateway(o.phoneCode,
                                                   std::chrono::steady_clock::now() + gateway::kSearchTimeout)
                   : gateway::parseRelayConfig(o.viaPhone, o.phoneCode);
  if (!relay) return Error::wrap("手机网关设置无效：", relay.error());
  return std::optional<relayConfig>(std::move(*relay));
}

}  // namespace halvane
