#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"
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

// Takes the lock, or fails with the line the user is shown ("already runs, pid N") when
// another run holds it; an unusable lock file is an error too (isUntrusted for a link).
Result<ConnectorRunLock> acquireConnectorRunLock(const std::string& configDir);

// The pid of the run that holds the lock of this directory (0 when its file does not say),
// or nothing when no run holds it.
std::optional<pid_t> connectorRunHolder(const std::string& configDir);

}  // namespace halvane
