#pragma once

#include <array>
#include <string>
#include <string_view>

#include "gateway/protocol/constants.h"

// The gateway code (the shared secret the user reads off a gateway and types into the
// connector) and the key both sides derive from it.
namespace halvane::gateway {

using gatewayKeyBytes = std::array<unsigned char, kKeyBytes>;

// The code as both sides use it: surrounding Unicode white space removed, every ASCII "-"
// removed (inner blanks and other dashes stay), then Unicode upper case. Bytes that are not
// valid UTF-8 become U+FFFD. Idempotent.
std::string normalizeGatewayCode(std::string_view typed);

// A rough strength of a normalised code in bits: its length in characters times log2 of the
// alphabet its characters come from (digits 10, letters 26, other ASCII 33, anything else
// counted like letters). A guess for codes a person makes up, which are weaker still.
int codeStrengthBits(std::string_view normalized);

// SHA-256 of the key label and the normalised code; the code may be given as typed.
gatewayKeyBytes gatewayKey(std::string_view code);

}  // namespace halvane::gateway
