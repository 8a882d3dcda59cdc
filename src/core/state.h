#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace halvane {

// Where and as whom the tunnel is opened; the tunnel server's host key is pinned.
struct tunnelConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::int64_t RemotePort = 0;
  std::string HostPublicKey;

  bool operator==(const tunnelConfig&) const = default;
};

// A LAN gateway through which the device reaches the service; fixed at pairing.
struct relayConfig {
  std::string Host;
  std::int64_t APIPort = 0;
  std::int64_t TunnelPort = 0;
  std::string Code;
  std::string Name;

  bool operator==(const relayConfig&) const = default;
};

// The API base URL that stands for the gateway: "http://HOST:APIPORT/connectors" (a host
// with ":" in brackets). Pairing only takes its path; the gateway transport dials the
// relay's own host and port.
std::string relayAPIURL(const relayConfig& relay);

// The device record kept in state.json.
struct savedState {
  std::int64_t Version = 0;
  std::string DeviceID;
  std::string DeviceName;
  std::string Username;
  std::string APIURL;
  std::string WorkspacePath;
  std::string WorkspaceName;
  std::string ManagementToken;
  std::string AccessPublicKey;
  tunnelConfig Tunnel;
  std::optional<relayConfig> Relay;
  bool Persistent = false;

  bool operator==(const savedState&) const = default;
};

inline constexpr std::int64_t kStateVersion = 3;

// state.json's exact text: two-space indentation, keys in record order, optional keys left
// out when empty, <, > and & as \u escapes, invalid UTF-8 as U+FFFD, no final newline.
std::string encodeState(const savedState& state);

// Reads the tunnel endpoint object as the service and state.json write it: missing keys stay
// empty, a value of the wrong kind fails.
Status readTunnelConfig(const nlohmann::json& object, tunnelConfig& out);

// Reads the relay object of state.json likewise; a value other than an object fails.
Status readRelayConfig(const nlohmann::json& object, relayConfig& out);

// Reads any standard JSON object; unknown keys are ignored and missing keys stay empty.
Result<savedState> decodeState(std::string_view json);

}  // namespace halvane
