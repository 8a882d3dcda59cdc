/*
 * Converts the relay's request and response records to and from JSON text and decides which method
 * and path pairs may cross. Encoding joins the members by hand so that a body goes in as JSON
 * text; reading parses the whole text for the typed members, then takes the body from the original
 * text instead of the parsed value.
 */
#include "gateway/protocol/rpc.h"

#include <array>
#include <utility>

#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/json_raw.h"

namespace halvane::gateway {
namespace {

// Method and path are matched as a pair, so DELETE with "/redeem" is refused although both occur
// in the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOperations = {{
    {"POST", "/redeem"},
    {"DELETE", "/device"},
    {"POST", "/tunnel"},
    {"POST", "/workspaces"},
}};

constexpr std::string_view kConnectorsSegment = "/connectors/";

std::string encodeText(const std::string& text) {
  return json::encode(nlohmann::json(text), -1);
}

// The body member's text: null is no body, like a missing member.
std::optional<std::string> rawBody(std::string_view text, const nlohmann::json& parsed) {
  auto raw = json::rawMember(text, parsed, "body");
  if (!raw) return std::nullopt;
  // Copied into its own string, so the record does not depend on the caller's text staying alive.
  return std::string(*raw);
}

}  // namespace

bool isRelayedOperation(std::string_view method, std::string_view path) {
  for (const auto& [m, p] : kOperations)
    if (m == method && p == path) return true;
  return false;
}

std::string relayedPath(std::string_view urlPath) {
  std::size_t at = urlPath.find(kConnectorsSegment);
  if (at == std::string_view::npos) return std::string(urlPath);
  // The -1 keeps the closing "/": the segment has 12 characters, so "/connectors/redeem" is cut at
  // index 11 and gives "/redeem".
  return std::string(urlPath.substr(at + kConnectorsSegment.size() - 1));
}

std::string encodeRPCRequest(const gatewayRPCRequest& request) {
  std::string out = "{\"method\":" + encodeText(request.Method) + ",\"path\":" + encodeText(request.Path);
  // The body is already JSON and goes in without quotes; passing it through encodeText would turn
  // an object into a string.
  if (request.Body) out += ",\"body\":" + json::compact(*request.Body);
  return out + "}";
}

std::string encodeRPCResponse(const gatewayRPCResponse& response) {
  std::string out = "{\"status\":" + std::to_string(response.Status);
  if (response.Body) out += ",\"body\":" + json::compact(*response.Body);
  return out + "}";
}

Result<gatewayRPCRequest> readRPCRequest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  gatewayRPCRequest request;
  json::RecordReader read(*parsed, "gatewayRPCRequest");
  read.text("method", request.Method).text("path", request.Path);
  if (!read.status()) return read.status().error();
  request.Body = rawBody(text, *parsed);
  return request;
}

Result<gatewayRPCResponse> readRPCResponse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  gatewayRPCResponse response;
  json::RecordReader read(*parsed, "gatewayRPCResponse");
  read.number("status", response.Status);
  if (!read.status()) return read.status().error();
  response.Body = rawBody(text, *parsed);
  return response;
}

Result<std::optional<std::string>> bodyFromBytes(std::string_view bytes) {
  if (bytes.empty()) return std::optional<std::string>();
  // Parsed only as a check: the result is dropped and the bytes are returned with their spacing.
  // The text "null" therefore gives a present body here, yet counts as absent once it is encoded
  // and read back.
  auto parsed = json::parse(bytes);
  if (!parsed) return Error("json: body is not valid JSON: " + parsed.error().message());
  return std::optional<std::string>(bytes);
}

std::string bodyBytes(const std::optional<std::string>& body) {
  return body.value_or(std::string());
}

}  // namespace halvane::gateway
