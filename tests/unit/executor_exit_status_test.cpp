/*
 * Checks how a command's outcome becomes the status and the standard error text that are reported
 * for it. Each row combines an optional start error, a process exit and an optional copy error. A
 * start error decides the report, then the process's own exit, and a copy error counts only after
 * exit code 0.
 */
#include "executor/exit_status.h"
#include "gtest/gtest.h"

namespace halvane {
namespace {

TEST(ExecutorExitStatus, Mapping) {
  const ProcessExit exited0{true, true, 0}, exited3{true, true, 3}, exited255{true, true, 255},
      killed{true, false, 9}, lost{false, false, 0};
  const Error copy("write channel: broken");
  struct Case {
    std::string name;
    // In order: start error, process exit, copy error. With exited0 the copy error turns status 0
    // into 127 plus a message; with exited3 the report stays 3 with no text.
    CommandOutcome outcome;
    ExitReport want;
  } cases[] = {
      {"success", {std::nullopt, exited0, std::nullopt}, {0, ""}},
      {"exit code", {std::nullopt, exited3, std::nullopt}, {3, ""}},
      {"highest exit code", {std::nullopt, exited255, std::nullopt}, {255, ""}},
      {"signal", {std::nullopt, killed, std::nullopt}, {4294967295u, ""}},
      {"state lost", {std::nullopt, lost, std::nullopt}, {4294967295u, ""}},
      {"shell did not start",
       {Error("start /bin/sh: No such file or directory"), lost, std::nullopt},
       {127, "connector failed to start command: start /bin/sh: No such file or directory\n"}},
      {"copy failed after success",
       {std::nullopt, exited0, copy},
       {127, "connector failed to start command: write channel: broken\n"}},
      // A copy failure is reported only for a command that would otherwise count as success.
      {"copy failed after exit code", {std::nullopt, exited3, copy}, {3, ""}},
      {"copy failed after signal", {std::nullopt, killed, copy}, {4294967295u, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exitReportFor(c.outcome);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.stderrText, c.want.stderrText);
  }
}

}  // namespace
}  // namespace halvane
