#include "ssh/session_wait.h"

#include <poll.h>

#include <cerrno>

#include "core/run_context.h"

namespace halvane {

SessionWait waitForSession(ssh_session session, int fd, std::chrono::steady_clock::time_point deadline,
                           int stopFd) {
  for (;;) {
    int timeout = pollTimeoutMs(deadline);
    pollfd fds[2] = {{fd, sshPollEvents(session), 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // poll itself failed (no memory): let the caller's call find out what is wrong.
      return SessionWait::kReady;
    }
    if (stopFd >= 0 && fds[1].revents != 0) return SessionWait::kStopped;
    if (n > 0) return SessionWait::kReady;
    return SessionWait::kTimedOut;
  }
}

}  // namespace halvane
