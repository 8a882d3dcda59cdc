#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Base64 (RFC 4648): the standard alphabet with "=" padding, as OpenSSH keys and HTTP Basic
// credentials are written, and the URL-safe alphabet without padding, as the gateway protocol
// and the executor's directory check carry bytes. Decoding reads outside data: every text it
// refuses is an error value, never a partial result.
namespace halvane {

std::string encodeBase64(std::string_view bytes);
// Two lower-case hex digits per byte.
std::string encodeHex(std::string_view bytes);
std::string encodeBase64URL(std::string_view bytes);

// Whether the bits after the last whole byte must be zero. With `refuse`, every byte string
// has exactly one accepted text (no two texts decode to the same bytes); `ignore` accepts
// what lenient encoders write.
enum class StrayBits { refuse, ignore };

// Padded standard form: a multiple of 4 characters, at most two "=" and only at the end, no
// blanks or line breaks.
Result<std::string> decodeBase64(std::string_view text, StrayBits stray = StrayBits::refuse);

// Unpadded URL-safe form: only the URL-safe alphabet, no "=", no blanks or line breaks, and a
// length that whole bytes can have (not 1 modulo 4).
Result<std::string> decodeBase64URL(std::string_view text, StrayBits stray = StrayBits::refuse);

}  // namespace halvane
