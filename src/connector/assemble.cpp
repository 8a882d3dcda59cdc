#include "connector/assemble.h"

#include <utility>

#include "connector/run.h"
#include "gateway/client/transport.h"

namespace halvane {

void assembleConnector() {
  gateway::installGatewayTransport();
}

Status runProductConnector(const RunContext& ctx, const std::string& configDir, StatusFn status,
                           runtimeConfig cfg) {
  return runConnector(ctx, configDir, std::move(status), std::move(cfg));
}

}  // namespace halvane
