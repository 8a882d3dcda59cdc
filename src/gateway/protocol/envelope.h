#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

// The sealed envelope of the RPC relay: a JSON payload encrypted and authenticated with
// AES-256-GCM under the gateway key, written as {"nonce":"…","data":"…"}.
namespace halvane::gateway {

struct gatewayEnvelope {
  std::string Nonce;  // the 12-byte GCM nonce, base64url without padding
  std::string Data;   // ciphertext followed by the 16-byte tag, base64url without padding

  bool operator==(const gatewayEnvelope&) const = default;
};

// Seals the payload's JSON text under the key of code (as typed or normalised) with a
// fresh random nonce. Fails only when the random source or the cipher fails.
Result<gatewayEnvelope> sealGatewayPayload(std::string_view code, const nlohmann::json& payload);

// Seals JSON text as it stands (the caller vouches that it is JSON).
Result<gatewayEnvelope> sealGatewayText(std::string_view code, std::string_view plaintext);

// Opens an envelope and parses the plaintext as JSON (the core's one parse, nesting bounded).
// "手机网关请求无效": a member that is not strict base64url, or a nonce that is not 12 bytes;
// "手机网关配对码错误或数据被篡改": authentication failed (another code, altered bytes);
// a JSON error of the plaintext passes through unchanged.
Result<nlohmann::json> openGatewayPayload(std::string_view code, std::string_view nonce,
                                          std::string_view data);

// Opens an envelope to its plaintext bytes, with the errors above except the JSON one.
Result<std::string> openGatewayText(std::string_view code, std::string_view nonce, std::string_view data);

// {"nonce":"…","data":"…"}, in this order.
std::string encodeGatewayEnvelope(const gatewayEnvelope& envelope);

// Reads an envelope from JSON text (member names in any letter case, unknown members
// ignored); fails when the text is not JSON, not an object or a member is not a string.
Result<gatewayEnvelope> decodeGatewayEnvelope(std::string_view text);

}  // namespace halvane::gateway
