#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_fields.h"
#include "core/state.h"
#include "service/management.h"

namespace halvane {

// The compact JSON text of a request body; invalid UTF-8 becomes U+FFFD instead of failing.
template <class Json>
std::string encodeCompactJSON(const Json& j) {
  return json::encode(j, -1);
}

// The base URL with its trailing "/" characters removed, then path.
std::string apiEndpoint(std::string_view baseURL, std::string_view path);

// Parses a reply body that must hold one JSON object (null counts as an empty one); what is
// named in errors is the record being decoded.
Result<nlohmann::json> parseReplyObject(std::string_view body, const char* recordName);

// Lenient reader of the workspace record: missing keys leave fields empty, a wrong type fails.
Status readPairedWorkspace(const nlohmann::json& object, pairedWorkspace& out);

// The body of a "/tunnel" reply: its "tunnel" object, empty when the reply has none. The
// fields are not checked here; the refresh does that.
Result<tunnelConfig> decodeTunnelReply(std::string_view body);

// The body of a "/workspaces" reply: its "workspace" object, empty when the reply has none.
Result<pairedWorkspace> decodeWorkspaceReply(std::string_view body);

// The "error" text of a refusal's body; empty when the body carries none or is not JSON.
std::string decodeErrorReply(std::string_view body);

}  // namespace halvane
