#pragma once

#include <string>

#include "base/error.h"
#include "core/keys.h"
#include "core/state.h"

namespace halvane {

// A loaded or freshly paired device, passed by value between the subsystems.
struct runtimeConfig {
  savedState State;
  SshKey TunnelSigner;
  SshKey HostSigner;
  SshKey AccessKey;
  bool Persistent = false;
  // Whether this device's files exist in the configuration directory (loaded, or paired
  // and saved). A pairing kept only in memory must never get a lone state.json written.
  bool Saved = false;
};

inline constexpr const char* kConfigDirName = "Halvane Connector";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kTunnelKeyFile = "tunnel_key";
inline constexpr const char* kHostKeyFile = "host_key";
inline constexpr const char* kTunnelKeyComment = "halvane-tunnel";
inline constexpr const char* kHostKeyComment = "halvane-local-host";
// Present once a run learnt that the service no longer knows the saved device: the
// background start then ends at once instead of asking again at every login. Its existence
// is all it says; the next save of a device (a new pairing) removes it.
inline constexpr const char* kDeviceRemovedFile = "device_removed";

// The default configuration directory: the user's configuration directory joined with
// "Halvane Connector".
Result<std::string> connectorConfigDir();

// Writes the whole set (state and both keys). A crash at any point leaves the old complete
// set, no set, or the new complete set, never a mix; saves within the process are serialised.
Status saveRuntimeConfig(const std::string& dir, const std::string& tunnelKeyText,
                         const std::string& hostKeyText, const savedState& state);

// Whether dir can take the set that saveRuntimeConfig writes, found without writing it:
// the folder is made as the save makes it (and must pass the same trust checks), and a
// temporary file is created and removed in it. Asked before a one-time code is redeemed, so
// that a folder that cannot keep the device does not cost the code.
Status checkCanSaveDevice(const std::string& dir);

// Whether any of the device's three files is at dir (whatever it holds): what a reset has
// to remove.
bool deviceFilesPresent(const std::string& dir);

// Marks the saved device as removed at the service (kDeviceRemovedFile), and whether it is.
Status markDeviceRemoved(const std::string& dir);
bool deviceMarkedRemoved(const std::string& dir);

// Rewrites state.json alone, atomically.
Status saveStateOnly(const std::string& dir, const savedState& state);

// Loads the set; a missing file gives an error for which isNotFound() holds. A folder or file
// that another account could have written or read (checkPrivateDir, openOwnFile with nothing
// for others) is refused with an error for which isUntrusted() holds.
Result<runtimeConfig> loadRuntimeConfig(const std::string& dir);

// The load's checks of the folder and of those of the three files that exist, without
// reading them: the entry refuses an untrusted directory before any mode uses it. A missing
// folder or file passes; only errors for which isUntrusted() holds are returned.
Status checkSavedDevice(const std::string& dir);

}  // namespace halvane
