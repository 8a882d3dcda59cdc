#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The sealed RPC records of the gateway's API relay, and the operations that may cross it.
namespace halvane::gateway {

// Bodies are the JSON text as its sender wrote it: carried, never re-encoded, so members keep
// their order and numbers every digit.

// A service API request as it crosses the gateway.
struct gatewayRPCRequest {
  std::string Method;               // "POST", "DELETE", unchanged
  std::string Path;                 // below the connector API base: "/redeem"
  std::optional<std::string> Body;  // the request body itself (JSON text); absent when empty
};

// The service's answer as it comes back through the gateway.
struct gatewayRPCResponse {
  std::int64_t Status = 0;
  std::optional<std::string> Body;  // the answer body itself (JSON text); absent when empty
};

// True for exactly the four operations a gateway relays (method and path match exactly,
// letter case included): POST /redeem, DELETE /device, POST /tunnel, POST /workspaces.
bool isRelayedOperation(std::string_view method, std::string_view path);

// The path below the connector API base: everything from the "/" that ends the first
// "/connectors/" ("/pellum/api/connectors/redeem" and "/connectors/redeem" both give
// "/redeem"); a path without it stays whole.
std::string relayedPath(std::string_view urlPath);

// Compact JSON, members in record order ("method", "path", "body"; "status", "body"), the
// body embedded as its compact text, "body" left out when absent.
std::string encodeRPCRequest(const gatewayRPCRequest& request);
std::string encodeRPCResponse(const gatewayRPCResponse& response);

// Read from an opened payload by the gateway rules (any letter case, unknown members
// ignored, missing ones empty); text that is not a JSON object, or a member of the wrong
// type, fails. A "body" of null counts as absent; any other body keeps its text.
Result<gatewayRPCRequest> readRPCRequest(std::string_view text);
Result<gatewayRPCResponse> readRPCResponse(std::string_view text);

// A body from raw bytes: empty bytes for no body; otherwise they must be one JSON value,
// which is kept as written.
Result<std::optional<std::string>> bodyFromBytes(std::string_view bytes);
// The body's bytes, empty when absent.
std::string bodyBytes(const std::optional<std::string>& body);

}  // namespace halvane::gateway
