#pragma once

#include <string>

#include "platform/fd.h"
#include "ui/routes.h"

namespace halvane {

// The UI attempt of the entry. True when the entry should end (the UI ran, or another UI of
// this directory holds the lock); false when the terminal flow takes over: no window can be
// shown here (decided before the lock is taken or the saved state examined), or the UI failed.
bool runNativeUI(const std::string& configDir, const std::string& apiURL, RunConnectorFn runConnector);

// The single-instance lock "ui.lock" of configDir: the locked file (or none) and whether to
// proceed. A lock held by another process means do not proceed; any other failure proceeds
// without protection.
struct NativeUILock {
  UniqueFd file;
  bool proceed = true;
};
NativeUILock acquireNativeUILock(const std::string& configDir);

}  // namespace halvane
