#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "connector/refresh.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "tunnel/executor_connector.h"
#include "tunnel/run_loop.h"

namespace halvane {

// The local executor as a run holds it: the way into it that the tunnel is given, and
// whatever keeps it running (released when the run ends, which ends the executor).
struct RunningExecutor {
  ExecutorConnector connect;
  std::shared_ptr<void> keeper;
};

// The collaborators of a run, replaceable by tests; the product uses the real ones.
struct ConnectorParts {
  RefreshFn refresh;
  std::function<Result<RunningExecutor>(const RunContext&, const runtimeConfig&)> startExecutor;
  std::function<Status(const std::string& configDir)> installAutostart;
  std::function<Status(const RunContext&, const ExecutorConnector& executor, const StatusFn&,
                       const runtimeConfig&, const CredentialsRefusedFn&)>
      tunnelLoop;
};

// One run of a paired connector until ctx stops: refresh the endpoint (with a management
// token), start the executor, announce the run, install the login agent in persistent
// mode, then the tunnel loop. Fails early only with the refresh's authorization error or
// "本地安全执行端启动失败：…". While the tunnel refuses the device's credentials the same
// refresh is asked again (at the loop's pace): its authorization error ends the run and is
// returned, and a new endpoint it gives is the one the next sessions use. Otherwise returns
// no error once the run has stopped.
Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg);
Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg,
                    const ConnectorParts& parts);

}  // namespace halvane
