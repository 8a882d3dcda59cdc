#pragma once

// The UI's use of the LAN gateway client: the code as the gateway protocol normalises it,
// discovery of a phone on the network, and the relay settings typed into the page.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/state.h"

namespace halvane {

std::string normalizePhoneGatewayCode(std::string_view code);
// Looks for a gateway that answers to code for at most limit.
Result<relayConfig> discoverPhone(const std::string& code, std::chrono::milliseconds limit);
// The relay settings from the phone's address and code as typed.
Result<relayConfig> phoneRelayFromFields(const std::string& host, const std::string& code);
// The API base URL that stands for the gateway in pairing.
std::string phoneRelayAPIURL(const relayConfig& relay);

}  // namespace halvane
