#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "tunnel/executor_connector.h"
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

// Asked when a session failed because the device's credentials were refused (the device
// may have been removed at the service): the configuration the next sessions use (the same,
// or one with a new endpoint), or the error that ends the run.
using CredentialsRefusedFn = std::function<Result<runtimeConfig>(const runtimeConfig&)>;

// The parts of the tunnel loop that tests replace: one session, the wait between sessions
// (false when the run stopped first) and the clock that spaces the questions after a
// refusal. The product never sets them; its loop runs the real session, the real wait and
// the steady clock.
struct TunnelLoopParts {
  std::function<Error(const RunContext&, const ExecutorConnector& executor, const StatusFn&,
                      const runtimeConfig&)>
      session;
  std::function<bool(const RunContext&, std::chrono::seconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The product's wait between sessions: the delay, or less once the network changed in a way
// that may have brought a new path (never less than 1 s); false when the
// run stopped first. A session lost to a change of the network (roaming.mayReconnect) counts as such a
// change.
bool waitForRetry(const RunContext& ctx, std::chrono::seconds delay, RoamingState& roaming);

// Runs tunnel sessions one after another until the run stops, reporting every failure
// with the delay before the next attempt. A refusal of the device's credentials asks
// credentialsRefused (when given) at the first such failure and then at most once per
// kCredentialsRecheckInterval; its error ends the run and is returned. Otherwise returns
// no error, once the run has stopped.
Status runTunnelLoop(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                     const runtimeConfig& cfg, const CredentialsRefusedFn& credentialsRefused = nullptr);
Status runTunnelLoop(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                     const runtimeConfig& cfg, const CredentialsRefusedFn& credentialsRefused,
                     const TunnelLoopParts& parts);

}  // namespace halvane
