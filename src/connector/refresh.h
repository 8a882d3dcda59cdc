#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// Asks the service for the device's current tunnel endpoint (and saves it); replaceable by tests.
using RefreshFn = std::function<Result<runtimeConfig>(const RunContext&, const std::string& configDir,
                                                      const StatusFn&, const runtimeConfig&)>;

// The product's refresh: the service's answer, with the run's stop.
Result<runtimeConfig> refreshWithService(const RunContext& ctx, const std::string& configDir,
                                         const StatusFn& status, const runtimeConfig& cfg);

// The configuration a run or the LAN gateway goes on with.
struct RefreshedEndpoint {
  runtimeConfig cfg;
  // Set when the service could not be asked (a network failure, a stop): cfg is the saved
  // configuration then, and the reason is for the caller to report in its own words.
  std::optional<Error> unconfirmed;
};

// The endpoint refreshed before a run or the LAN gateway starts, once for both: a device
// without a management token keeps its saved endpoint; the service's refusal of the
// device's authorization is the error (nothing should start on a device the service no
// longer knows); any other failure keeps the saved endpoint and says why.
Result<RefreshedEndpoint> refreshEndpoint(const RunContext& ctx, const std::string& configDir,
                                          const StatusFn& status, runtimeConfig cfg,
                                          const RefreshFn& refresh);

}  // namespace halvane
