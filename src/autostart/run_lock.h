#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/log.h"
#include "platform/fd.h"

namespace halvane {

// One connector run per configuration directory, between processes and within one: a second
// run of the same device would keep taking the reverse port from the first. An exclusive
// flock on "connector.lock", held for the whole run and dropped by the system when the
// process dies; the file holds the holder's pid so that a refused run can name it.
class ConnectorRunLock {
 public:
  ConnectorRunLock() = default;
  explicit ConnectorRunLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// Takes the lock, or fails with the whole line the user is shown ("already runs, pid N")
// when another run holds it (isRunLockHeld); an unusable lock file gives the system's error
// (isUntrusted for a link), for the caller to say what it was for.
Result<ConnectorRunLock> acquireConnectorRunLock(const std::string& configDir);
bool isRunLockHeld(const Error& e);

// The pid of the run that holds the lock of this directory (0 when its file does not say),
// or nothing when no run holds it.
std::optional<pid_t> connectorRunHolder(const std::string& configDir);

}  // namespace halvane

namespace halvane {

// What the running connector last said of its tunnel, in "connector.status": "connected" or
// "disconnected", a blank, the time of that change in seconds since the epoch. Only a run
// that holds the lock writes it, replacing the file whole; a file without a holder is stale.
struct RunStatus {
  bool connected = false;
  long long sinceEpochSeconds = 0;
};
std::optional<RunStatus> parseRunStatusText(std::string_view text);
Status writeRunStatus(const std::string& configDir, bool connected);
std::optional<RunStatus> readRunStatus(const std::string& configDir);
void removeRunStatus(const std::string& configDir);

}  // namespace halvane

namespace halvane {

// The run's status callback that also keeps "connector.status" true: connected at the
// tunnel's success line ("连接成功…"), disconnected at the start and at each loss
// ("连接中断…"), the two lines the run gives for these changes.
StatusFn recordingRunStatus(const std::string& configDir, StatusFn inner);

}  // namespace halvane
