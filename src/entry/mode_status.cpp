// --status: what a script or a user asks of the connector of a folder, read without changing
// anything. The lock says whether a run is alive (the system drops it with the process);
// only then is its status file believed, since a killed run leaves that file behind.
#include <time.h>

#include "autostart/constants.h"
#include "autostart/run_lock.h"
#include "base/format.h"
#include "core/console.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/runtime_config.h"
#include "core/text.h"
#include "entry/modes.h"

namespace halvane {
namespace {

// The log's own time format: the reader compares the two.
std::string localTimeText(long long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tmv {};
  char buf[32];
  if (!localtime_r(&t, &tmv) || std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv) == 0) return "?";
  return buf;
}

}  // namespace

int statusMode(const EntryContext& ctx) {
  auto loaded = loadRuntimeConfig(ctx.configDir);
  if (loaded)
    printOut(format("设备：%s\n", loaded->State.DeviceName));
  else if (loaded.error().isNotFound())
    printOut(format("设备：尚未配对（配置目录 %s 中没有保存的设备）\n", ctx.configDir));
  else
    printOut(format("设备：无法读取保存的设备：%v\n", loaded.error()));

  bool connected = false;
  auto holder = connectorRunHolder(ctx.configDir);
  if (!holder) {
    printOut("连接器：未运行\n");
  } else {
    std::string pidText = *holder > 0 ? format("，进程 %d", static_cast<int>(*holder)) : std::string();
    auto bg = readOwnFile(joinPath(ctx.configDir, kPidFileName), OthersMay::kRead);
    bool background = bg && *holder > 0 && trimSpace(*bg) == std::to_string(*holder);
    printOut(format("连接器：正在运行（%s%s）\n", background ? "后台" : "前台或界面", pidText));
    auto st = readRunStatus(ctx.configDir);
    if (st && st->connected) {
      connected = true;
      printOut(format("连接状态：已连接，自 %s 起\n", localTimeText(st->sinceEpochSeconds)));
    } else if (st) {
      printOut(format("连接状态：未连接，自 %s 起正在连接或重试\n", localTimeText(st->sinceEpochSeconds)));
    } else {
      printOut("连接状态：未知\n");
    }
  }
  printOut(format("日志：%s\n", joinPath(ctx.configDir, kLogFileName)));
  return connected ? 0 : 1;
}

}  // namespace halvane
