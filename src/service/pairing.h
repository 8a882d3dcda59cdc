#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/runtime_config.h"
#include "core/state.h"
#include "service/management.h"

namespace halvane {

// The body of "POST" "/redeem".
struct pairingRequest {
  std::string Code;
  std::string DeviceName;
  std::string Username;
  std::string Platform;
  std::string MachineID;
  bool Persistent = false;
  std::string WorkspacePath;  // left out of the JSON when empty
  std::string WorkspaceName;  // left out of the JSON when empty
  std::string TunnelPublicKey;
  std::string HostPublicKey;
};

// The service's reply to "/redeem", decoded leniently.
struct pairingResponse {
  std::string DeviceID;
  std::string DeviceName;
  std::string AccessPublicKey;
  bool Persistent = false;
  std::string ManagementToken;
  std::optional<pairedWorkspace> Workspace;
  tunnelConfig Tunnel;
  std::string Error;
};

// Compact JSON, keys in the order the service's records list them.
std::string encodePairingRequest(const pairingRequest& req);
// Unknown keys are ignored and missing keys stay empty; text that is not a JSON object, or a
// member of the wrong type, fails.
Result<pairingResponse> decodePairingResponse(std::string_view body);

// The local account name without any domain or path part; "pellum-user" when unknown.
std::string currentUsername();
// The part after the last "\" or "/" of an account name.
std::string stripAccountDomain(std::string_view name);

// 32 lower-case hex digits identifying this computer to the service.
std::string currentMachineID();
// The same from its inputs: HALVANE_MACHINE_ID's value (as set, or empty), the host name, the
// account name and the build's operating system name.
std::string machineIDFrom(std::string_view explicitID, std::string_view host, std::string_view username,
                          std::string_view os);

// The device name sent at pairing: the given one trimmed, else the host name as the system
// reports it, and "我的电脑" when that is blank too.
std::string pairingDeviceName(std::string_view given, std::string_view host);

struct PairingOptions {
  std::string configDir;
  std::string apiURL;
  std::string code;
  bool persistent = false;
  std::string workspacePath;
  std::string workspaceName;
  std::string deviceName;
  std::optional<relayConfig> relay;  // the LAN gateway the pairing travels through, if any
  bool savePairing = false;          // save even when the service makes the device temporary
};

// The options of redeeming code, through the relay when there is one: the gateway's URL then
// stands for the API and the relay is saved with the device, so every later request and the
// tunnel go through the same gateway.
PairingOptions pairingOptions(std::string configDir, std::string apiURL, std::optional<relayConfig> relay,
                              std::string code, bool persistent);

// Redeems a one-time code: new keys, one request, and (for a persistent device or on request)
// the saved set. Blocks for up to the service exchange limit; tied to no cancellation.
Result<runtimeConfig> pairDeviceWithOptions(const PairingOptions& opts);

}  // namespace halvane
