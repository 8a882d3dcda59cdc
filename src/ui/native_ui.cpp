#include "ui/native_ui.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "autostart/constants.h"
#include "core/files.h"
#include "core/paths.h"
#include "ui/constants.h"
#include "ui/native_window.h"
#include "ui/web_ui.h"

namespace halvane {

NativeUILock acquireNativeUILock(const std::string& configDir) {
  NativeUILock out;
  if (!makePrivateDir(configDir, kConfigDirMode)) return out;
  const std::string path = joinPath(configDir, kUILockFileName);
  // Close-on-exec matters here: a browser or background connector that inherited the
  // descriptor would hold the lock after this process ends, and no UI could start again.
  // Never through a link: the open would create or lock whatever file it points to.
  auto fd = openOwnFile(path, O_RDWR | O_CREAT, kUILockFileMode, OthersMay::kRead);
  if (!fd) return out;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
    out.file = std::move(*fd);
    return out;
  }
  out.proceed = errno != EWOULDBLOCK;
  return out;
}

bool runNativeUI(const std::string& configDir, const std::string& apiURL, RunConnectorFn runConnector) {
  // Before the lock and the saved state: a start without a desktop (over SSH, on a server)
  // must neither wait on another UI nor stop a running background connector.
  if (!nativeWindowAvailable()) return false;
  NativeUILock lock = acquireNativeUILock(configDir);
  if (!lock.proceed) return true;
  bool shown = runWebUI(configDir, apiURL, std::move(runConnector));
  if (lock.file) ::flock(lock.file.get(), LOCK_UN);
  return shown;
}

}  // namespace halvane
