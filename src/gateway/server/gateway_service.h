#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// The LAN gateway beside a connector run: the discovery responder, the API relay (to
// upstreamBase, the service's connector API base without a trailing "/") and the tunnel
// relay, each on its own thread with its own copy of cfg. Reports
// "手机内网网关已开启：API 32146 / 隧道 32147" once they are started, and hands the first
// failure to failed at once (a code shorter than 6 bytes, before anything starts; or a
// service that cannot listen, while the others keep serving). Returns when the run ends and
// every service has stopped, with the first failure or the run's error.
Status runLANGateway(const RunContext& ctx, const std::string& code, const StatusFn& status,
                     const runtimeConfig& cfg, const std::string& upstreamBase,
                     const std::function<void(const Error&)>& failed);

}  // namespace halvane
