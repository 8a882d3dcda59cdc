#pragma once

#include <array>
#include <string>
#include <string_view>

#include "gateway/protocol/constants.h"

// Proofs that a peer knows the gateway code: HMAC-SHA-256 of a message under the gateway key.
namespace halvane::gateway {

using proofBytes = std::array<unsigned char, kProofBytes>;

// The raw 32-byte HMAC of message under the key of code (as typed or normalised).
proofBytes gatewayProofRaw(std::string_view code, std::string_view message);

// The same HMAC as base64url without padding: always 43 characters of [A-Za-z0-9_-].
std::string gatewayProof(std::string_view code, std::string_view message);

// Compares a received proof with the expected one in time that depends only on their
// lengths: a different length fails at once, equal lengths are compared in full.
bool proofsEqual(std::string_view received, std::string_view expected);

}  // namespace halvane::gateway
