// The gateway client is not part of this build yet: the UI's gateway calls report that, and
// every other path of the UI works without them.
#include "ui/phone_gateway.h"

#include "core/text.h"

namespace halvane {
namespace {

Error notInThisBuild() {
  return Error("此版本尚不支持经手机连接");
}

}  // namespace

std::string normalizePhoneGatewayCode(std::string_view code) {
  std::string out;
  for (char c : trimSpace(code)) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

Result<relayConfig> discoverPhone(const std::string&, std::chrono::milliseconds) {
  return notInThisBuild();
}

Result<relayConfig> phoneRelayFromFields(const std::string&, const std::string&) {
  return notInThisBuild();
}

std::string phoneRelayAPIURL(const relayConfig&) {
  return {};
}

}  // namespace halvane
