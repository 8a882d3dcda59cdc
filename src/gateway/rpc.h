#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

// The sealed RPC records of the gateway's API relay, and the operations that may cross it.
namespace halvane::gateway {

// A service API request as it crosses the gateway.
struct gatewayRPCRequest {
  std::string Method;                  // "POST", "DELETE", unchanged
  std::string Path;                    // below the connector API base: "/redeem"
  std::optional<nlohmann::json> Body;  // the request body itself; absent when empty
};

// The service's answer as it comes back through the gateway.
struct gatewayRPCResponse {
  std::int64_t Status = 0;
  std::optional<nlohmann::json> Body;  // the answer body itself; absent when empty
};

// True for exactly the four operations a gateway relays (method and path match exactly,
// letter case included): POST /redeem, DELETE /device, POST /tunnel, POST /workspaces.
bool isRelayedOperation(std::string_view method, std::string_view path);

// The path below the connector API base: everything from the "/" that ends the first
// "/connectors/" ("/pellum/api/connectors/redeem" and "/connectors/redeem" both give
// "/redeem"); a path without it stays whole.
std::string relayedPath(std::string_view urlPath);

// Compact JSON, members in record order, "body" left out when absent.
nlohmann::ordered_json toJSON(const gatewayRPCRequest& request);
nlohmann::ordered_json toJSON(const gatewayRPCResponse& response);

// Read from a parsed value by the gateway rules (any letter case, unknown members ignored,
// missing ones empty); a value that is not an object or a member of the wrong type fails.
Result<gatewayRPCRequest> readRPCRequest(const nlohmann::json& value);
Result<gatewayRPCResponse> readRPCResponse(const nlohmann::json& value);

// A body as raw bytes: empty text for no body; otherwise it must be one JSON value.
Result<std::optional<nlohmann::json>> bodyFromBytes(std::string_view bytes);
// The body's bytes (compact JSON), empty when absent.
std::string bodyBytes(const std::optional<nlohmann::json>& body);

}  // namespace halvane::gateway
