/*
 * Converts discovery requests and responses between structs and JSON datagrams, and builds the
 * byte strings their proofs are computed over. Decoding checks only the JSON shape: comparing the
 * magic value and the nonce and verifying the proof is left to the caller, who needs the proof
 * messages for that.
 */
#include "gateway/protocol/discovery_message.h"

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/json_record.h"
#include "gateway/protocol/constants.h"

namespace halvane::gateway {

std::string encodeDiscoveryRequest(const discoveryRequest& request) {
  // ordered_json writes members in the order they are assigned, so the assignments below fix the
  // order on the wire.
  nlohmann::ordered_json j;
  j["Magic"] = request.Magic;
  j["Nonce"] = request.Nonce;
  j["Proof"] = request.Proof;
  return json::encode(j, -1);
}

std::string encodeDiscoveryResponse(const discoveryResponse& response) {
  nlohmann::ordered_json j;
  j["apiPort"] = response.APIPort;
  j["deviceId"] = response.DeviceID;
  j["magic"] = response.Magic;
  j["name"] = response.Name;
  j["nonce"] = response.Nonce;
  j["proof"] = response.Proof;
  j["tunnelPort"] = response.TunnelPort;
  return json::encode(j, -1);
}

Result<discoveryRequest> decodeDiscoveryRequest(std::string_view datagram) {
  auto parsed = json::parse(datagram);
  if (!parsed) return parsed.error();
  discoveryRequest request;
  json::RecordReader read(*parsed, "discoveryRequest");
  // The reads are chained and the status is looked at once afterwards, so a half-filled request is
  // never returned.
  read.text("Magic", request.Magic).text("Nonce", request.Nonce).text("Proof", request.Proof);
  if (!read.status()) return read.status().error();
  return request;
}

Result<discoveryResponse> decodeDiscoveryResponse(std::string_view datagram) {
  auto parsed = json::parse(datagram);
  if (!parsed) return parsed.error();
  discoveryResponse response;
  json::RecordReader read(*parsed, "discoveryResponse");
  read.number("apiPort", response.APIPort)
      .text("deviceId", response.DeviceID)
      .text("magic", response.Magic)
      .text("name", response.Name)
      .text("nonce", response.Nonce)
      .text("proof", response.Proof)
      .number("tunnelPort", response.TunnelPort);
  if (!read.status()) return read.status().error();
  return response;
}

// For the nonce "abc" this gives "HVG1DISC?abc". The differing labels keep a request's proof from
// passing as a response's.
std::string requestProofMessage(std::string_view nonce) {
  std::string m(kDiscoveryRequestLabel);
  m += nonce;
  return m;
}

// For the nonce "abc" and the device id "d1" this gives "HVG1DISC!abc:d1". Name and ports are not
// covered by the proof.
std::string responseProofMessage(std::string_view nonce, std::string_view deviceID) {
  std::string m(kDiscoveryResponseLabel);
  m += nonce;
  m += ':';
  m += deviceID;
  return m;
}

}  // namespace halvane::gateway
