// The run loop's order of status lines and its back-off, through the parts a test may
// replace (the product never sets them), so no real wait happens.
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "gtest/gtest.h"
#include "test_run.h"
#include "tunnel/run_loop.h"
#include "tunnel/transports.h"

namespace halvane {
namespace {

using std::chrono::seconds;

struct LoopRecorder {
  test::TestRun ctx;
  std::vector<std::string> lines;
  std::vector<seconds> waits;
  StatusFn status() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(TunnelLoop, BackoffDoublesToOneMinuteAndIsNeverReset) {
  LoopRecorder r;
  int sessions = 0;
  TunnelLoopParts parts{
      .session =
          [&](const RunContext&, const ExecutorConnector& executor, const StatusFn& st,
              const runtimeConfig&) {
            // Every session is given the run's way into the executor.
            EXPECT_EQ(executor().error().message(), "executor 4000");
            ++sessions;
            // The 7th session comes up and serves before it drops: the delay stays at 1m0s.
            if (sessions == 7) st("连接成功：dev（保持本程序运行）");
            return Error(format("broken %d", sessions));
          },
      .wait =
          [&](const RunContext& c, seconds d) {
            r.waits.push_back(d);
            if (r.waits.size() == 9) r.ctx.stop();
            return !c.stopped();
          },
      .now = nullptr,
  };
  Status ended = runTunnelLoop(
      r.ctx, []() -> Result<UniqueFd> { return Error("executor 4000"); }, r.status(), runtimeConfig{},
      nullptr, parts);
  EXPECT_TRUE(ended.ok());  // a stop is no failure

  std::vector<seconds> want = {seconds(2),  seconds(4),  seconds(8),  seconds(16), seconds(32),
                               seconds(60), seconds(60), seconds(60), seconds(60)};
  EXPECT_EQ(r.waits, want);
  EXPECT_EQ(sessions, 9);  // the stop during the 9th wait ends the loop without a 10th
  std::vector<std::string> printed = {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s", "1m0s"};
  std::vector<std::string> wantLines;
  for (int i = 0; i < 9; ++i) {
    if (i == 6) wantLines.push_back("连接成功：dev（保持本程序运行）");
    wantLines.push_back(format("连接中断：broken %d；%s 后自动重试……", i + 1, printed[i]));
  }
  EXPECT_EQ(r.lines, wantLines);
}

// A refused key is refused at every attempt: the service is asked at the first refusal and
// then at most once per recheck interval, whatever the back-off; a new endpoint it gives is
// used from the next session on, and its error ends the run without a retry line.
TEST(TunnelLoop, RefusedCredentialsAskAtTheFirstRefusalThenAtABoundedPace) {
  LoopRecorder r;
  auto clock = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  int sessions = 0;
  std::vector<int> askedAt;  // session numbers
  TunnelLoopParts parts{
      .session =
          [&](const RunContext&, const ExecutorConnector&, const StatusFn&, const runtimeConfig& used) {
            ++sessions;
            EXPECT_EQ(used.State.Tunnel.Host, sessions == 1 ? "saved.example" : "moved.example");
            clock += std::chrono::minutes(1);  // a minute per attempt, as at the back-off's cap
            // Other failures never ask, not even once the interval has passed.
            if (sessions == 6 || sessions == 7) return Error("dial tcp: connection refused");
            return Error("SSH 直连 SSH 握手失败：Access denied", credentialsRefusedCode());
          },
      .wait = [&](const RunContext&, seconds) { return true; },
      .now = [&] { return clock; },
  };
  CredentialsRefusedFn refused = [&](const runtimeConfig& current) -> Result<runtimeConfig> {
    askedAt.push_back(sessions);
    if (askedAt.size() == 3) return Error("连接器授权已失效");
    runtimeConfig next = current;
    next.State.Tunnel.Host = "moved.example";
    return next;
  };
  runtimeConfig cfg;
  cfg.State.Tunnel.Host = "saved.example";
  Status ended = runTunnelLoop(r.ctx, nullptr, r.status(), cfg, refused, parts);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "连接器授权已失效");
  EXPECT_EQ(askedAt, (std::vector<int>{1, 8, 13}));
  EXPECT_EQ(sessions, 13);
  EXPECT_EQ(r.lines.size(), 12u);  // the last session's failure is no retry
}

TEST(TunnelLoop, StopDuringSessionEndsWithoutAFailureLine) {
  LoopRecorder r;
  int sessions = 0;
  TunnelLoopParts parts{
      .session =
          [&](const RunContext& c, const ExecutorConnector&, const StatusFn&, const runtimeConfig&) {
            ++sessions;
            r.ctx.stop();
            return c.error();
          },
      .wait = [&](const RunContext&, seconds) { return ADD_FAILURE() << "no wait expected", false; },
      .now = nullptr,
  };
  EXPECT_TRUE(runTunnelLoop(r.ctx, nullptr, r.status(), runtimeConfig{}, nullptr, parts).ok());
  EXPECT_EQ(sessions, 1);
  EXPECT_TRUE(r.lines.empty());
}

TEST(TunnelLoop, StoppedRunStartsNoSession) {
  LoopRecorder r;
  r.ctx.stop();
  TunnelLoopParts parts{
      .session = [&](const RunContext&, const ExecutorConnector&, const StatusFn&,
                     const runtimeConfig&) { return ADD_FAILURE() << "no session expected", Error("x"); },
      .wait = [&](const RunContext&, seconds) { return false; },
      .now = nullptr,
  };
  EXPECT_TRUE(runTunnelLoop(r.ctx, nullptr, r.status(), runtimeConfig{}, nullptr, parts).ok());
  EXPECT_TRUE(r.lines.empty());
}

TEST(TunnelLoop, WaitAfterASessionLostToTheNetworkIsCutShort) {
  // No change feed here: only the session's verdict shortens the wait.
  test::TestRun ctx;
  RoamingState roaming;
  roaming.mayReconnect = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForRetry(ctx, seconds(60), roaming));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, seconds(1));  // a flapping link dials at most once a second
  EXPECT_LT(took, seconds(10));
  EXPECT_FALSE(roaming.mayReconnect);  // used up by that one wait

  // The next wait runs its delay, and a stop still ends it at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.stop();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForRetry(ctx, seconds(60), roaming));
  stopper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace halvane
