#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvane {

// Writes the per-user login agent that starts the connector in background mode at every
// login: the running executable's copy in the configuration directory, made now, or the
// packaged executable itself when that is what runs (see installAutostartFor).
Status installAutostart(const std::string& configDir);

// Whether executable (a resolved path, as the kernel names the running program, " (deleted)"
// mark included after an upgrade replaced the file) is the package's executable.
bool isPackagedExecutable(std::string_view executable);

// installAutostart for a running executable at the given resolved path. The packaged one gets
// no copy: its agent starts it in place, and a copy that an earlier run left is removed once
// the agent no longer names it. Any other is copied as before.
Status installAutostartFor(const std::string& configDir, std::string_view executable);

// Copies src to dst with mode 0700. Paths equal after cleaning, or naming one file as the
// file system sees it (letter case on a volume that ignores it, links), are the running copy
// itself: nothing is copied.
Status copyConnectorExecutable(const std::string& src, const std::string& dst);

// Writes this process's id to "connector.pid" in the configuration directory.
Status writeBackgroundPID(const std::string& configDir);

// Removes "connector.pid" if it still names this process; a newer background connector of the
// same directory may have replaced it, and its file must stay.
void removeOwnBackgroundPID(const std::string& configDir);

// Stops the background connector named in "connector.pid" (SIGKILL) and removes the file. A
// stale file naming any other process never gets that process signalled. Never fails.
void stopBackgroundConnector(const std::string& configDir);

// Removes the device's files, the pid file, the executable copy and the login agent of this
// configuration directory, with the temporary files that killed writes of them left;
// connector.log and the directory stay. Every removal is tried; the first that failed (a
// missing file is no failure) is returned, so that a caller never reports a clean computer
// while a key is still on it.
Status clearLocalConnectorSettings(const std::string& configDir);

}  // namespace halvane
