#include "connector/assemble.h"

#include <utility>

#include "connector/run.h"
#include "gateway/client/transport.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "tunnel/transports.h"

namespace halvane {

void assembleConnector() {
  gateway::installGatewayTransport();
  setGatewayTunnelDial(&gateway::dialTunnelRelay);
}

Status runProductConnector(const RunContext& ctx, const std::string& configDir, StatusFn status,
                           runtimeConfig cfg) {
  return runConnector(ctx, configDir, std::move(status), std::move(cfg));
}

}  // namespace halvane
