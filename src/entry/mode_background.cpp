// --background: the quiet mode that the login agent starts. It announces itself in
// connector.pid (so the UI and --reset can stop it) and writes its lines to connector.log.
#include <fcntl.h>

#include <memory>

#include "autostart/autostart.h"
#include "autostart/constants.h"
#include "autostart/run_lock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "entry/modes.h"
#include "entry/process_exit.h"

namespace halvane {

Status backgroundSetup(EntryContext& ctx) {
  // Any other failure shows in the pid file's write just below, with a message that says
  // what for. A folder that another account made first is the entry's refusal.
  if (auto st = makePrivateDir(ctx.configDir, kConfigDirMode); !st && isUntrusted(st.error()))
    return untrustedConfigDirError(st.error());
  // Before the pid file: a second background connector must leave the first one's file alone.
  auto lock = acquireConnectorRunLock(ctx.configDir);
  if (!lock)
    return isRunLockHeld(lock.error()) ? lock.error() : Error::wrap("无法记录后台进程：", lock.error());
  ctx.runLock = std::make_shared<ConnectorRunLock>(std::move(*lock));
  if (auto st = writeBackgroundPID(ctx.configDir); !st) return Error::wrap("无法记录后台进程：", st.error());
  // Every end of the process goes through exitProcess (main's, after a failure too), so the
  // file never outlives the process that it names.
  atProcessExit([dir = ctx.configDir] { removeOwnBackgroundPID(dir); });

  // Without the log file the lines stay on standard error, which the service manager keeps.
  (void)setLogFile(joinPath(ctx.configDir, kLogFileName), kLogFileMode);
  return {};
}

}  // namespace halvane
