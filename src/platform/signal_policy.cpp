/*
 * Sets SIGPIPE to ignored for the whole process, in one call.
 */
#include "platform/signal_policy.h"

#include <csignal>

namespace halvane {

void applyProcessSignalPolicy() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace halvane
