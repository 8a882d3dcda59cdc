/*
 * Decoding runs in two stages: parseReplyObject turns the body into a JSON object, then a record
 * reader fills a default-constructed struct from one member of it. Parse and type errors travel up
 * through Result, except in decodeErrorReply, which drops them and returns whatever text it has.
 */
#include "service/wire.h"

#include "core/json_fields.h"
#include "core/json_record.h"

namespace halvane {
std::string apiEndpoint(std::string_view baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + std::string(path);
}

Result<nlohmann::json> parseReplyObject(std::string_view body, const char* recordName) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return json::unmarshalError(*parsed, recordName);
  }
  return parsed;
}

Status readPairedWorkspace(const nlohmann::json& object, pairedWorkspace& out) {
  return json::RecordReader(object, "pairedWorkspace")
      .text("id", out.ID)
      .text("name", out.Name)
      .text("path", out.Path)
      .status();
}

Result<tunnelConfig> decodeTunnelReply(std::string_view body) {
  auto parsed = parseReplyObject(body, "tunnelReply");
  if (!parsed) return parsed.error();
  tunnelConfig tunnel;
  // A missing member skips the reader, so the default-constructed config is returned as a success.
  if (const auto* t = json::member(*parsed, "tunnel")) {
    if (auto st = readTunnelConfig(*t, tunnel); !st) return st.error();
  }
  return tunnel;
}

Result<pairedWorkspace> decodeWorkspaceReply(std::string_view body) {
  auto parsed = parseReplyObject(body, "workspaceReply");
  if (!parsed) return parsed.error();
  pairedWorkspace ws;
  if (const auto* w = json::member(*parsed, "workspace")) {
    if (auto st = readPairedWorkspace(*w, ws); !st) return st.error();
  }
  return ws;
}

std::string decodeErrorReply(std::string_view body) {
  std::string text;
  if (auto parsed = parseReplyObject(body, "errorReply"))
    (void)json::RecordReader(*parsed, "errorReply").text("error", text);
  return text;
}

}  // namespace halvane
