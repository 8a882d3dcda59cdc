#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "core/state.h"
#include "ui/http_server.h"
#include "ui/ui_state.h"

namespace halvane {

// A run of the connector until the context stops (the application's, given to the UI by
// the entry; the UI stands below it).
using RunConnectorFn =
    std::function<Status(const RunContext&, const std::string& configDir, StatusFn, runtimeConfig)>;

// The collaborators of the handlers. runConnector is always given; tests replace the others,
// which the product leaves empty so that the real ones are used (the system folder dialog,
// and the gateway search, which a test on the host must not broadcast into the LAN).
struct UIHandlerParts {
  RunConnectorFn runConnector;
  std::function<Result<std::string>(const std::string& initial)> chooseFolder;
  std::function<Result<relayConfig>(const std::string& normalizedCode,
                                    std::chrono::steady_clock::time_point deadline)>
      discoverPhone;
};

// The routes of the UI under basePath ("/" + secret + "/"): the page for the base path and
// any name under it that is not a route, the icon, and the JSON API. Paths outside basePath
// get the standard 404 reply. The handlers work on state.
UIRouter registerHandlers(std::shared_ptr<connectorUIState> state, std::string basePath,
                          UIHandlerParts parts = {});

}  // namespace halvane
