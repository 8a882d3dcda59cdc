// --reset: removes the pairing from this computer and, when it can, from the service.
#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "core/console.h"
#include "entry/modes.h"
#include "service/management.h"

namespace halvane {

Status resetMode(const EntryContext& ctx) {
  // Stopped first: a background connector left running would keep the tunnel of a device
  // that is about to be revoked, and rewrite files this mode removes.
  stopBackgroundConnector(ctx.configDir);
  auto loaded = loadRuntimeConfig(ctx.configDir);
  if (loaded && !loaded->State.ManagementToken.empty()) {
    // The local files go whatever the service answers: a user who resets offline must still
    // end up with a clean computer; the service drops an unused device on its own side.
    (void)connectorManagementRequest("DELETE", "/device", nlohmann::json::object(), *loaded);
  }
  // The message promises a clean computer: a key or token that could not be removed (a file
  // the user cannot delete, a read-only directory) is reported instead.
  if (auto st = clearLocalConnectorSettings(ctx.configDir); !st)
    return Error::wrap("清除本机连接设置失败：", st.error());
  printOut("本机连接设置和 Halvane 设备授权已清除。\n");
  return {};
}

}  // namespace halvane
