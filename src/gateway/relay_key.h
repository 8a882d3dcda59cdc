#pragma once

#include <string>

#include "gateway/relay_handshake.h"

namespace halvane {

// The gateway key of a code as typed or normalised: the HMAC key of the relay's proofs.
RelayKey relayKeyFor(const std::string& code);

}  // namespace halvane
