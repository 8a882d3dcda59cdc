#pragma once

#include "base/error.h"
#include "platform/fd.h"

namespace halvane {

// SIGINT and SIGTERM, the signals that end a terminal or background run, as a descriptor
// instead of a handler: a handler may do almost nothing, while a descriptor can be watched
// like any other. Only signals blocked in every thread reach it, so blockTerminationSignals
// comes first, before any thread starts (threads inherit the mask), and stays for the rest
// of the process: a thread with them unblocked would take the default action and end the
// process with a signal status instead of its own.
void blockTerminationSignals();

// Readable while a signal is pending.
Result<UniqueFd> openTerminationSignals();

// Takes the pending signals; true when there was one.
bool takeTerminationSignals(int fd);

}  // namespace halvane
