/*
 * Converts the device record to JSON text and back. The encoder inserts keys into an ordered
 * object, so the order of its statements is the order in the text. The decoder parses the text,
 * runs one RecordReader over the top level, passes it the outcomes of the nested tunnel and relay
 * readers through note(), and hands out the record only if the reader's final status is good.
 */
#include "core/state.h"

#include <nlohmann/json.hpp>

#include "core/host_port.h"
#include "core/json_fields.h"
#include "core/json_record.h"

namespace halvane {

std::string encodeState(const savedState& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["deviceId"] = s.DeviceID;
  j["deviceName"] = s.DeviceName;
  j["username"] = s.Username;
  j["apiUrl"] = s.APIURL;
  // decodeState leaves a field at its empty default when the key is missing, so omitting an empty
  // string here loses nothing on the way back.
  if (!s.WorkspacePath.empty()) j["workspacePath"] = s.WorkspacePath;
  if (!s.WorkspaceName.empty()) j["workspaceName"] = s.WorkspaceName;
  if (!s.ManagementToken.empty()) j["managementToken"] = s.ManagementToken;
  j["accessPublicKey"] = s.AccessPublicKey;
  j["tunnel"] = nlohmann::ordered_json{{"host", s.Tunnel.Host},
                                       {"port", s.Tunnel.Port},
                                       {"username", s.Tunnel.Username},
                                       {"remotePort", s.Tunnel.RemotePort},
                                       {"hostPublicKey", s.Tunnel.HostPublicKey}};
  // No relay means no key at all: an object with empty fields would be read back as a relay that
  // is present, with both ports 0.
  if (s.Relay) {
    nlohmann::ordered_json r{{"host", s.Relay->Host},
                             {"apiPort", s.Relay->APIPort},
                             {"tunnelPort", s.Relay->TunnelPort},
                             {"code", s.Relay->Code}};
    if (!s.Relay->Name.empty()) r["name"] = s.Relay->Name;
    j["relay"] = std::move(r);
  }
  j["persistent"] = s.Persistent;

  return json::encode(j, 2);
}

Status readTunnelConfig(const nlohmann::json& object, tunnelConfig& out) {
  return json::RecordReader(object, "tunnelConfig")
      .text("host", out.Host)
      .number("port", out.Port)
      .text("username", out.Username)
      .number("remotePort", out.RemotePort)
      .text("hostPublicKey", out.HostPublicKey)
      .status();
}

Status readRelayConfig(const nlohmann::json& object, relayConfig& out) {
  // Anything but an object (or null, which means no relay) is refused: a relay read as empty
  // from "relay": "x" would send every later run to a gateway that does not exist.
  return json::RecordReader(object, "relayConfig")
      .text("host", out.Host)
      .number("apiPort", out.APIPort)
      .number("tunnelPort", out.TunnelPort)
      .text("code", out.Code)
      .text("name", out.Name)
      .status();
}

Result<savedState> decodeState(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  savedState s;
  json::RecordReader read(*parsed, "savedState");
  read.number("version", s.Version)
      .text("deviceId", s.DeviceID)
      .text("deviceName", s.DeviceName)
      .text("username", s.Username)
      .text("apiUrl", s.APIURL)
      .text("workspacePath", s.WorkspacePath)
      .text("workspaceName", s.WorkspaceName)
      .text("managementToken", s.ManagementToken)
      .text("accessPublicKey", s.AccessPublicKey);
  if (const auto* t = read.member("tunnel")) read.note(readTunnelConfig(*t, s.Tunnel));
  if (const auto* r = read.member("relay")) {
    relayConfig relay;
    read.note(readRelayConfig(*r, relay));
    // Set even if reading the relay failed; the status check below then returns the error and s is
    // dropped.
    s.Relay = relay;
  }
  read.boolean("persistent", s.Persistent);
  if (!read.status()) return read.status().error();
  return s;
}

// Host "gw" and APIPort 8080 put "gw:8080" between the scheme and the fixed path.
std::string relayAPIURL(const relayConfig& relay) {
  return "http://" + joinHostPort(relay.Host, relay.APIPort) + "/connectors";
}

}  // namespace halvane
