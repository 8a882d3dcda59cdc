#pragma once

#include <string>
#include <thread>

#include "base/error.h"
#include "connector/refresh.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace halvane {

// The LAN gateway beside a run (--lan-gateway): the endpoint is refreshed first, so the
// relay leads to the tunnel server the service names today; then the gateway serves on
// task, a thread that ends with run (its owner joins it). The gateway's first failure is
// reported once as "手机内网网关失败：…" and the run goes on without it. Returns the
// configuration the run uses from here on; errors: "连接器授权已失效：…" when the service
// no longer knows the device, "启用手机网关时必须提供 --gateway-code。" without a code.
// A stop during the refresh starts nothing and returns the saved configuration.
Result<runtimeConfig> startLANGatewayBeside(const RunContext& run, const std::string& configDir,
                                            const StatusFn& status, runtimeConfig cfg,
                                            const std::string& gatewayCode, const std::string& api,
                                            std::jthread& task,
                                            const RefreshFn& refresh = refreshWithService);

}  // namespace halvane
