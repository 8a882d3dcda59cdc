/*
 * Maps a command's outcome to one status and optional stderr text through ordered checks, where
 * the first match wins.
 */
#include "executor/exit_status.h"

#include "base/format.h"
#include "executor/limits.h"

namespace halvane {
namespace {

constexpr const char* kStartFailedFormat = "connector failed to start command: %v\n";

}  // namespace

ExitReport exitReportFor(const CommandOutcome& outcome) {
  // Tested before exit, which describes only a command that started.
  if (outcome.startError) return {kExitStatusStartFailed, format(kStartFailedFormat, *outcome.startError)};
  const ProcessExit& e = outcome.exit;
  if (!e.known || !e.exited) return {kExitStatusNoCode, {}};
  // With code 3 and a copyError, the report is 3 with no text.
  if (e.code != 0) return {static_cast<std::uint32_t>(e.code), {}};
  if (outcome.copyError) return {kExitStatusStartFailed, format(kStartFailedFormat, *outcome.copyError)};
  return {0, {}};
}

}  // namespace halvane
