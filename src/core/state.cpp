#include "core/state.h"

#include <nlohmann/json.hpp>

#include "core/json_fields.h"

namespace halvane {

std::string encodeState(const savedState& s) {
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["deviceId"] = s.DeviceID;
  j["deviceName"] = s.DeviceName;
  j["username"] = s.Username;
  j["apiUrl"] = s.APIURL;
  if (!s.WorkspacePath.empty()) j["workspacePath"] = s.WorkspacePath;
  if (!s.WorkspaceName.empty()) j["workspaceName"] = s.WorkspaceName;
  if (!s.ManagementToken.empty()) j["managementToken"] = s.ManagementToken;
  j["accessPublicKey"] = s.AccessPublicKey;
  j["tunnel"] = nlohmann::ordered_json{{"host", s.Tunnel.Host},
                                       {"port", s.Tunnel.Port},
                                       {"username", s.Tunnel.Username},
                                       {"remotePort", s.Tunnel.RemotePort},
                                       {"hostPublicKey", s.Tunnel.HostPublicKey}};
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
  if (!object.is_object()) return json::unmarshalError(object, "tunnelConfig");
  json::FirstError check;
  check(json::readString(object, "host", out.Host));
  check(json::readInt(object, "port", out.Port));
  check(json::readString(object, "username", out.Username));
  check(json::readInt(object, "remotePort", out.RemotePort));
  check(json::readString(object, "hostPublicKey", out.HostPublicKey));
  return check.st;
}

Status readRelayConfig(const nlohmann::json& object, relayConfig& out) {
  // Anything but an object (or null, which means no relay) is refused: a relay read as empty
  // from "relay": "x" would send every later run to a gateway that does not exist.
  if (!object.is_object()) return json::unmarshalError(object, "relayConfig");
  json::FirstError check;
  check(json::readString(object, "host", out.Host));
  check(json::readInt(object, "apiPort", out.APIPort));
  check(json::readInt(object, "tunnelPort", out.TunnelPort));
  check(json::readString(object, "code", out.Code));
  check(json::readString(object, "name", out.Name));
  return check.st;
}

Result<savedState> decodeState(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  if (!j.is_object()) return json::unmarshalError(j, "savedState");
  savedState s;
  json::FirstError check;
  check(json::readInt(j, "version", s.Version));
  check(json::readString(j, "deviceId", s.DeviceID));
  check(json::readString(j, "deviceName", s.DeviceName));
  check(json::readString(j, "username", s.Username));
  check(json::readString(j, "apiUrl", s.APIURL));
  check(json::readString(j, "workspacePath", s.WorkspacePath));
  check(json::readString(j, "workspaceName", s.WorkspaceName));
  check(json::readString(j, "managementToken", s.ManagementToken));
  check(json::readString(j, "accessPublicKey", s.AccessPublicKey));
  if (const auto* t = json::member(j, "tunnel")) check(readTunnelConfig(*t, s.Tunnel));
  if (const auto* r = json::member(j, "relay")) {
    relayConfig relay;
    check(readRelayConfig(*r, relay));
    s.Relay = relay;
  }
  check(json::readBool(j, "persistent", s.Persistent));
  if (!check.st) return check.st.error();
  return s;
}

}  // namespace halvane
