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

  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The file is read by tools that may embed it in HTML; these three are always escaped.
  // They can only occur inside strings here (keys are fixed), so a plain pass is exact.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<savedState> decodeState(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  if (!j.is_object())
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into savedState");
  savedState s;
  Status st;
  auto check = [&](Status r) {
    if (st.ok() && !r.ok()) st = r;
  };
  check(json::readInt(j, "version", s.Version));
  check(json::readString(j, "deviceId", s.DeviceID));
  check(json::readString(j, "deviceName", s.DeviceName));
  check(json::readString(j, "username", s.Username));
  check(json::readString(j, "apiUrl", s.APIURL));
  check(json::readString(j, "workspacePath", s.WorkspacePath));
  check(json::readString(j, "workspaceName", s.WorkspaceName));
  check(json::readString(j, "managementToken", s.ManagementToken));
  check(json::readString(j, "accessPublicKey", s.AccessPublicKey));
  if (const auto* t = json::member(j, "tunnel")) {
    check(json::readString(*t, "host", s.Tunnel.Host));
    check(json::readInt(*t, "port", s.Tunnel.Port));
    check(json::readString(*t, "username", s.Tunnel.Username));
    check(json::readInt(*t, "remotePort", s.Tunnel.RemotePort));
    check(json::readString(*t, "hostPublicKey", s.Tunnel.HostPublicKey));
  }
  if (const auto* r = json::member(j, "relay")) {
    relayConfig relay;
    check(json::readString(*r, "host", relay.Host));
    check(json::readInt(*r, "apiPort", relay.APIPort));
    check(json::readInt(*r, "tunnelPort", relay.TunnelPort));
    check(json::readString(*r, "code", relay.Code));
    check(json::readString(*r, "name", relay.Name));
    s.Relay = relay;
  }
  check(json::readBool(j, "persistent", s.Persistent));
  if (!st) return st.error();
  return s;
}

}  // namespace halvane
