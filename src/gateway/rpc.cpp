/*
 * Holds the same relay rules over parsed JSON values: bodies travel as nlohmann::json trees, and
 * text appears only where bodyFromBytes parses it and bodyBytes writes it. A body's spacing and
 * member order are therefore not preserved.
 */
#include "gateway/rpc.h"

#include <array>
#include <utility>

#include "core/json_fields.h"
#include "gateway/json_reader.h"

namespace halvane::gateway {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOperations = {{
    {"POST", "/redeem"},
    {"DELETE", "/device"},
    {"POST", "/tunnel"},
    {"POST", "/workspaces"},
}};

constexpr std::string_view kConnectorsSegment = "/connectors/";

}  // namespace

// The whole path is compared, so "/redeem?x=1" is not a relayed operation.
bool isRelayedOperation(std::string_view method, std::string_view path) {
  for (const auto& [m, p] : kOperations)
    if (m == method && p == path) return true;
  return false;
}

std::string relayedPath(std::string_view urlPath) {
  std::size_t at = urlPath.find(kConnectorsSegment);
  if (at == std::string_view::npos) return std::string(urlPath);
  // In "/pellum/api/connectors/redeem" the segment starts at 11, so the cut falls at 11 + 12 - 1 =
  // 22, on the "/" before "redeem".
  return std::string(urlPath.substr(at + kConnectorsSegment.size() - 1));
}

// The ordered type keeps members as inserted; plain nlohmann::json sorts by key and would put
// "body" first.
nlohmann::ordered_json toJSON(const gatewayRPCRequest& request) {
  nlohmann::ordered_json j;
  j["method"] = request.Method;
  j["path"] = request.Path;
  if (request.Body) j["body"] = *request.Body;
  return j;
}

nlohmann::ordered_json toJSON(const gatewayRPCResponse& response) {
  nlohmann::ordered_json j;
  j["status"] = response.Status;
  if (response.Body) j["body"] = *response.Body;
  return j;
}

Result<gatewayRPCRequest> readRPCRequest(const nlohmann::json& value) {
  gatewayRPCRequest request;
  memberReader read(value, "gatewayRPCRequest");
  read.text("method", request.Method).text("path", request.Path).value("body", request.Body);
  // One check covers the whole chain of reads, and a partly filled request is dropped on failure.
  if (!read.status()) return read.status().error();
  return request;
}

Result<gatewayRPCResponse> readRPCResponse(const nlohmann::json& value) {
  gatewayRPCResponse response;
  memberReader read(value, "gatewayRPCResponse");
  read.number("status", response.Status).value("body", response.Body);
  if (!read.status()) return read.status().error();
  return response;
}

Result<std::optional<nlohmann::json>> bodyFromBytes(std::string_view bytes) {
  // Tested before parsing, because empty text is not valid JSON and would otherwise be reported as
  // an error.
  if (bytes.empty()) return std::optional<nlohmann::json>();
  auto parsed = parseJSON(bytes);
  if (!parsed) return Error("json: body is not valid JSON: " + parsed.error().message());
  return std::optional<nlohmann::json>(std::move(*parsed));
}

// Writes the tree afresh: a body received as {"b": 1, "a": 2} comes out as {"a":2,"b":1}. A
// present body holding null gives the text "null", not empty bytes.
std::string bodyBytes(const std::optional<nlohmann::json>& body) {
  return body ? json::encode(*body, -1) : std::string();
}

}  // namespace halvane::gateway
