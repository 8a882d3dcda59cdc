#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64url without padding (RFC 4648 section 5), as every binary value of the gateway
// protocol is written.
namespace halvane::gateway {

std::string base64URLEncode(std::string_view bytes);

// Strict decoding: only the URL-safe alphabet, no "=" padding, no line breaks or blanks,
// a length that whole bytes can have (not 1 modulo 4) and zero bits after the last byte,
// so every byte string has exactly one accepted text. nullopt for anything else.
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace halvane::gateway
