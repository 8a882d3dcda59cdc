#pragma once

#include <string>

#include "core/error.h"

namespace halvane {

// Copies the running executable into the configuration directory and writes the per-user
// login agent that starts the copy in background mode at every login.
Status installAutostart(const std::string& configDir);

// Copies src to dst with mode 0700. Paths equal after cleaning, ignoring letter case, name
// the running copy itself: nothing is copied.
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
