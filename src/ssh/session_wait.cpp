/*
 * Polls one descriptor, with the wanted events computed afresh on each call.
 */
#include "ssh/session_wait.h"

namespace halvane {

WaitResult waitForSession(ssh_session session, int fd, Deadline deadline, const RunContext* stop) {
  pollfd p{fd, sshPollEvents(session), 0};
  return waitFor({&p, 1}, deadline, stop);
}

}  // namespace halvane
