#include "connector/assemble.h"

#include <utility>

#include "autostart/run_lock.h"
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
  // A pairing kept only in memory is this process's alone: no other run can hold its device,
  // and its folder may not even exist.
  if (!cfg.Saved) return runConnector(ctx, configDir, std::move(status), std::move(cfg));
  // The UI's run holds the directory's lock like a terminal run: until it ends, so that a
  // background connector started at the window's close can take it.
  auto lock = acquireConnectorRunLock(configDir);
  if (!lock)
    return isRunLockHeld(lock.error()) ? lock.error() : Error::wrap("无法取得连接器运行锁：", lock.error());
  Status result =
      runConnector(ctx, configDir, recordingRunStatus(configDir, std::move(status)), std::move(cfg));
  removeRunStatus(configDir);
  return result;
}

}  // namespace halvane
