#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace halvane {

// Everything that decides a shell command's reported status.
struct CommandOutcome {
  std::optional<Error> startError;  // the shell could not be started
  ProcessExit exit;                 // how it ended, when it started
  std::optional<Error> copyError;   // the first failure copying one of its streams
};

struct ExitReport {
  std::uint32_t status = 0;
  std::string stderrText;  // written to the channel's standard error before the status
};

// The status sent in "exit-status". A copy failure counts only for a command that
// exited with 0; any other code, or a signal, is reported as it is.
ExitReport exitReportFor(const CommandOutcome& outcome);

}  // namespace halvane
