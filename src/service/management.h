#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// A remote workspace as the service reports it.
struct pairedWorkspace {
  std::string ID;
  std::string Name;
  std::string Path;
};

// One management call with the device's credentials added to the JSON body. Through a
// gateway, an answer that the authorization is gone is believed only when a second request
// gets it too. With cancel,
// the run's end abandons the call at once (its error is then the run's cancellation);
// without, only the exchange's time limit ends it.
Result<std::string> connectorManagementRequest(const std::string& method, const std::string& path,
                                               nlohmann::json fields, const runtimeConfig& cfg,
                                               const RunContext* cancel = nullptr);
Result<pairedWorkspace> addRemoteWorkspace(const std::string& path, const std::string& name,
                                           const runtimeConfig& cfg);
// Asks the service for the current tunnel endpoint, checks it and, when it changed, saves it
// (only for a device whose files exist, cfg.Saved). status may be empty. A run passes itself
// as cancel, so that a stop during the request ends the run at once instead of after the
// exchange's time limit.
Result<runtimeConfig> refreshTunnelConfiguration(const std::string& configDir, const StatusFn& status,
                                                 const runtimeConfig& cfg,
                                                 const RunContext* cancel = nullptr);
bool isConnectorAuthorizationError(const Error& err);

// What the service did when this computer forgot its device.
enum class ServiceRemoval {
  kRemoved,      // confirmed the removal
  kAlreadyGone,  // no longer knew the device's authorization
  kNotAsked,     // no device, or one paired by an older connector without a management token
  kFailed,       // not reached, or refused: ForgottenDevice::failure says why
};
struct ForgottenDevice {
  ServiceRemoval service = ServiceRemoval::kNotAsked;
  std::optional<Error> failure;
  Status cleared;  // the removal of the local files
};

// Forgets the device: the service is asked to remove saved (when there is one with a
// management token), then clearLocal removes this computer's files whatever the service
// answered, so that a user who resets offline still ends up with a clean computer.
ForgottenDevice forgetDevice(const runtimeConfig* saved, const std::function<Status()>& clearLocal);

}  // namespace halvane
