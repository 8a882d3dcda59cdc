// --reset: removes the pairing from this computer and, when it can, from the service.
#include "autostart/autostart.h"
#include "base/format.h"
#include "core/console.h"
#include "entry/modes.h"
#include "service/management.h"

namespace halvane {

Status resetMode(const EntryContext& ctx) {
  // Stopped first: a background connector left running would keep the tunnel of a device
  // that is about to be revoked, and rewrite files this mode removes.
  stopBackgroundConnector(ctx.configDir);
  const bool saved = deviceFilesPresent(ctx.configDir);
  auto loaded = loadRuntimeConfig(ctx.configDir);
  ForgottenDevice forgotten =
      forgetDevice(loaded ? &*loaded : nullptr, [&] { return clearLocalConnectorSettings(ctx.configDir); });
  // Why the service was not told, when it was not: empty once it confirmed the removal (an
  // authorization the service no longer knows means the device is already gone there).
  std::string untold;
  if (!loaded) {
    untold = loaded.error().message();
  } else if (forgotten.service == ServiceRemoval::kNotAsked) {
    untold = "该设备由旧版连接器配对，没有管理凭据";
  } else if (forgotten.service == ServiceRemoval::kFailed) {
    untold = forgotten.failure->message();
  }
  // A key or token that could not be removed (a file the user cannot delete, a read-only
  // directory) is reported instead of a clean computer.
  if (!forgotten.cleared) return Error::wrap("清除本机连接设置失败：", forgotten.cleared.error());
  if (!saved) {
    printOut("本机没有保存的配对，没有需要清除的内容。\n");
    return {};
  }
  if (untold.empty()) {
    printOut("本机连接设置和 Halvane 设备授权已清除。\n");
    return {};
  }
  // The computer is clean, but the device still stands at the service: only its owner can
  // remove it there now, so the run ends with a failure status that scripts see.
  std::string device = loaded && !loaded->State.DeviceName.empty()
                           ? format("设备“%s”", loaded->State.DeviceName)
                           : std::string("此设备");
  return Error(
      format("本机连接设置已清除，但未能通知 Halvane 移除%s（%s）。请在 Halvane 网页的设备列表中移除%s。",
             device, untold, device));
}

}  // namespace halvane
