#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// The two datagrams of gateway discovery and the messages their proofs cover.
namespace halvane::gateway {

// Connector to gateway; written {"Magic":…,"Nonce":…,"Proof":…}.
struct discoveryRequest {
  std::string Magic;
  std::string Nonce;
  std::string Proof;
};

// Gateway to connector; written with lower-case members in alphabetical order.
struct discoveryResponse {
  std::int64_t APIPort = 0;
  std::string DeviceID;
  std::string Magic;
  std::string Name;
  std::string Nonce;
  std::string Proof;
  std::int64_t TunnelPort = 0;
};

std::string encodeDiscoveryRequest(const discoveryRequest& request);
std::string encodeDiscoveryResponse(const discoveryResponse& response);

// Read a received datagram: member names in any letter case, unknown members ignored,
// missing ones empty or zero. Anything else (not JSON, not an object, a member of the wrong
// type, a number that is not a whole int64) is an error, and the datagram is to be ignored.
Result<discoveryRequest> decodeDiscoveryRequest(std::string_view datagram);
Result<discoveryResponse> decodeDiscoveryResponse(std::string_view datagram);

// What the proofs cover: the request label and the nonce; the response label, the nonce,
// ":" and the gateway's device id.
std::string requestProofMessage(std::string_view nonce);
std::string responseProofMessage(std::string_view nonce, std::string_view deviceID);

}  // namespace halvane::gateway
