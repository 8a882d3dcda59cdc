#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "gateway/server/server_limits.h"

namespace halvane {

// The gateway's tunnel relay on 0.0.0.0:32147: each connection proves the code by challenge
// and response within 8 seconds of its accept, then is relayed byte for byte to the tunnel
// server of cfg's saved state. Serves until the run ends and returns the run's error; a
// port that cannot be listened on gives "网关隧道端口启动失败：%w" at once. code is the
// normalised gateway code. Relayed connections end with the run (and with either side).
struct TunnelRelayLimits {
  // The TCP connect to the tunnel server, name lookup included; a test may shorten it.
  std::chrono::seconds upstreamConnect = kRelayUpstreamConnectTimeout;
};
Status runGatewayTunnel(const RunContext& ctx, const std::string& code, const runtimeConfig& cfg,
                        const TunnelRelayLimits& limits = {});

}  // namespace halvane
