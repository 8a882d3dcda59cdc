#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/runtime_config.h"

namespace halvane {

// A remote workspace as the service reports it.
struct pairedWorkspace {
  std::string ID;
  std::string Name;
  std::string Path;
};

// One management call with the device's credentials added to the JSON body.
Result<std::string> connectorManagementRequest(const std::string& method, const std::string& path,
                                               nlohmann::json fields, const runtimeConfig& cfg);
Result<pairedWorkspace> addRemoteWorkspace(const std::string& path, const std::string& name,
                                           const runtimeConfig& cfg);
// Asks the service for the current tunnel endpoint, checks it and, when it changed, saves it
// (only for a device whose files exist, cfg.Saved). status may be empty.
Result<runtimeConfig> refreshTunnelConfiguration(const std::string& configDir, const StatusFn& status,
                                                 const runtimeConfig& cfg);
bool isConnectorAuthorizationError(const Error& err);

}  // namespace halvane
