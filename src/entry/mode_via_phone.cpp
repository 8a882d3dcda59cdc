// The entry's --via-phone / --phone-code: which LAN gateway a pairing from the command line
// travels through.
#include <chrono>

#include "core/text.h"
#include "entry/fatal.h"
#include "entry/modes.h"
#include "gateway/client/discovery_search.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/relay_config.h"

namespace halvane {

std::optional<relayConfig> relayFromOptions(const Options& o) {
  std::string_view via = trimSpace(o.viaPhone);
  if (via.empty()) return std::nullopt;
  auto relay = toLowerASCII(via) == "auto"
                   ? gateway::discoverPhoneGateway(o.phoneCode,
                                                   std::chrono::steady_clock::now() + gateway::kSearchTimeout)
                   : gateway::parseRelayConfig(o.viaPhone, o.phoneCode);
  if (!relay) fatalf("手机网关设置无效：%v", relay.error());
  return std::move(*relay);
}

}  // namespace halvane
