#pragma once

#include <string>

#include "base/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// The gateway's API relay: HTTP on 0.0.0.0:32146, one route "/rpc" that opens sealed calls,
// forwards the permitted ones to upstreamBase (the service's connector API base, without
// a trailing "/") and seals the answers. Serves until the run ends, then shuts down
// gracefully (calls already at the service are answered) and returns the run's error. A
// port that cannot be listened on is returned unchanged, at once. code is normalised.
Status runGatewayAPI(const RunContext& ctx, const std::string& code, const runtimeConfig& cfg,
                     const std::string& upstreamBase);

}  // namespace halvane
