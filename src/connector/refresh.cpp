/*
 * Settles which tunnel endpoint a caller goes on with: a fresh one from the service when it
 * answers, the saved one when it does not.
 */
#include "connector/refresh.h"

#include <utility>

#include "service/management.h"

namespace halvane {

Result<runtimeConfig> refreshWithService(const RunContext& ctx, const std::string& configDir,
                                         const StatusFn& status, const runtimeConfig& cfg) {
  return refreshTunnelConfiguration(configDir, status, cfg, &ctx);
}

Result<RefreshedEndpoint> refreshEndpoint(const RunContext& ctx, const std::string& configDir,
                                          const StatusFn& status, runtimeConfig cfg,
                                          const RefreshFn& refresh) {
  if (cfg.State.ManagementToken.empty()) return RefreshedEndpoint{std::move(cfg), std::nullopt};
  auto refreshed = refresh(ctx, configDir, status, cfg);
  if (refreshed) return RefreshedEndpoint{std::move(*refreshed), std::nullopt};
  // Once the run is stopped no error counts as a refusal, so an abandoned request comes back as
  // unconfirmed with the saved configuration.
  if (!ctx.stopped() && isConnectorAuthorizationError(refreshed.error())) return refreshed.error();
  return RefreshedEndpoint{std::move(cfg), refreshed.error()};
}

}  // namespace halvane
