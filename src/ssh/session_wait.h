#pragma once

#include <chrono>

#include "ssh/handles.h"

namespace halvane {

enum class SessionWait { kReady, kTimedOut, kStopped };

// Waits until the session's socket fd has something for the library (input, or room for
// output it still holds), the deadline passes, or stopFd (ignored when negative) becomes
// readable. For driving a non-blocking session's calls that returned SSH_AGAIN: the
// library itself never waits then, so every wait happens here, where a stop can end it.
SessionWait waitForSession(ssh_session session, int fd, std::chrono::steady_clock::time_point deadline,
                           int stopFd);

}  // namespace halvane
