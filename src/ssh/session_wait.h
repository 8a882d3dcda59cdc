#pragma once

#include "core/run_context.h"
#include "ssh/handles.h"

namespace halvane {

// Waits until the session's socket fd has something for the library (input, or room for
// output it still holds), the deadline passes, or stop (when given) ends. For driving a
// non-blocking session's calls that returned SSH_AGAIN: the library itself never waits
// then, so every wait happens here, where a stop can end it.
WaitResult waitForSession(ssh_session session, int fd, Deadline deadline, const RunContext* stop);

}  // namespace halvane
