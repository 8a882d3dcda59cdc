#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/state.h"
#include "service/management.h"

namespace halvane {

// Escapes <, > and & inside a compact JSON text, the way the service's own encoder writes its
// JSON (safe to embed in HTML). These characters can only occur inside strings, so the plain
// pass over the whole text is exact.
std::string escapeHTMLInJSON(std::string_view text);

// The compact JSON text of a request body; invalid UTF-8 becomes U+FFFD instead of failing.
template <class Json>
std::string encodeCompactJSON(const Json& j) {
  return escapeHTMLInJSON(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The base URL with its trailing "/" characters removed, then path.
std::string apiEndpoint(std::string_view baseURL, std::string_view path);

// Parses a reply body that must hold one JSON object (null counts as an empty one); what is
// named in errors is the record being decoded.
Result<nlohmann::json> parseReplyObject(std::string_view body, const char* recordName);

// Lenient readers of the nested records: missing keys leave fields empty, a wrong type fails.
Status readTunnelConfig(const nlohmann::json& object, tunnelConfig& out);
Status readPairedWorkspace(const nlohmann::json& object, pairedWorkspace& out);

}  // namespace halvane
