#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "tunnel/roaming.h"

namespace halvane {

// The wait before the next session after a failure: 2s, doubled after each wait, never
// above 1m0s. It belongs to the whole run and is never reset.
class RetryDelay {
 public:
  std::chrono::seconds current() const noexcept { return current_; }
  void grow() noexcept;

 private:
  std::chrono::seconds current_{2};
};

// The parts of the tunnel loop that tests replace: one session, and the wait between
// sessions (false when the run stopped first). The product never sets them; its loop
// runs the real session and the real wait.
struct TunnelLoopParts {
  std::function<Error(const RunContext&, const std::string& executorAddress, const StatusFn&,
                      const runtimeConfig&)>
      session;
  std::function<bool(const RunContext&, std::chrono::seconds)> wait;
};

// The product's wait between sessions: the delay, or less once the network changed in a way
// that may have brought a new path (never less than 1 s); false when the
// run stopped first. A session lost to a change of the network (roaming.mayReconnect) counts as such a
// change.
bool waitForRetry(const RunContext& ctx, std::chrono::seconds delay, RoamingState& roaming);

// Runs tunnel sessions one after another until the run stops, reporting every failure
// with the delay before the next attempt. Returns only once the run has stopped.
void runTunnelLoop(const RunContext& ctx, const std::string& executorAddress, const StatusFn& status,
                   const runtimeConfig& cfg);
void runTunnelLoop(const RunContext& ctx, const std::string& executorAddress, const StatusFn& status,
                   const runtimeConfig& cfg, const TunnelLoopParts& parts);

// The local executor as a run holds it: its address, and whatever keeps it running
// (released when the run ends, which closes its listener).
struct RunningExecutor {
  std::string address;
  std::shared_ptr<void> keeper;
};

// The collaborators of a run, replaceable by tests; the product uses the real ones.
struct ConnectorParts {
  std::function<Result<runtimeConfig>(const RunContext&, const std::string& configDir, const StatusFn&,
                                      const runtimeConfig&)>
      refresh;
  std::function<Result<RunningExecutor>(const RunContext&, const runtimeConfig&)> startExecutor;
  std::function<Status(const std::string& configDir)> installAutostart;
  std::function<void(const RunContext&, const std::string& executorAddress, const StatusFn&,
                     const runtimeConfig&)>
      tunnelLoop;
};

// One run of a paired connector until ctx stops: refresh the endpoint (with a management
// token), start the executor, announce the run, install the login agent in persistent
// mode, then the tunnel loop. Fails early only with the refresh's authorization error or
// "本地安全执行端启动失败：…"; otherwise returns no error once the run has stopped.
Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg);
Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg,
                    const ConnectorParts& parts);

}  // namespace halvane
