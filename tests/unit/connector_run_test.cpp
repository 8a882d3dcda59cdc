// The run's order of status lines and its early ends, through the parts a test may replace
// (the product never sets them), so no service, executor or tunnel is needed.
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "connector/run.h"
#include "gtest/gtest.h"
#include "test_run.h"

namespace halvane {
namespace {

// The callback from status() holds a pointer to this recorder, so the recorder must stay in place
// and outlive every copy that the run keeps. Lines are stored in call order, which is what the
// tests compare.
struct LoopRecorder {
  test::TestRun ctx;
  std::vector<std::string> lines;
  StatusFn status() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// runConnector with its collaborators replaced: which lines appear, in which order, and
// what the run returns.
struct ConnectorCase {
  // Cases name only the fields they need. Designated initializers must follow the declaration
  // order, so a new field has to stand where the cases can list it in sequence.
  std::string name{};
  std::string token{};
  std::optional<Error> refreshError{};
  // Makes the fake refresh stop the run's context before it returns, so refreshError then comes
  // back to a run that is already stopped.
  bool stopDuringRefresh = false;
  std::optional<Error> executorError{};
  bool persistent = false;
  std::optional<Error> autostartError{};
  std::string workspace{};
  std::vector<std::string> wantLines{};
  std::string wantError{};  // empty: no error
  // Besides the loop itself, this is the expected value of executorStarted in cases that want no
  // error.
  bool wantLoop = true;
};

TEST(ConnectorRun, StatusLinesAndEarlyEnds) {
  // The quoted name has to match the DeviceName that each case's configuration gets below.
  const std::string pairing = "设备“dev”已配对，正在连接 Halvane……";
  const std::string temporary = "这是临时连接；关闭本程序即断开。";
  const std::string fallback = "暂时无法确认最新服务器入口，正在使用已保存配置重连……";
  ConnectorCase cases[] = {
      {.name = "no token: no refresh, the pairing line first", .wantLines = {pairing, temporary}},
      {.name = "refreshed", .token = "t", .wantLines = {"refresh line", pairing, temporary}},
      {.name = "refresh failed for a network reason: fallback line, run goes on",
       .token = "t",
       .refreshError = Error("dial tcp: connection refused"),
       .wantLines = {"refresh line", fallback, pairing, temporary}},
      {.name = "refresh refused authorization: the error unchanged, nothing started",
       .token = "t",
       .refreshError = Error("设备授权已失效，请重新配对"),
       .wantLines = {"refresh line"},
       .wantError = "设备授权已失效，请重新配对",
       .wantLoop = false},
      {.name = "stopped during the refresh: no fallback line, nothing started, no error",
       .token = "t",
       .refreshError = Error::wrap("无法访问 Halvane：", cancelledError()),
       .stopDuringRefresh = true,
       .wantLines = {"refresh line"},
       .wantLoop = false},
      {.name = "executor cannot start",
       .executorError = Error("executor host key: unsupported key type"),
       .wantLines = {},
       .wantError = "本地安全执行端启动失败：executor host key: unsupported key type",
       .wantLoop = false},
      {.name = "workspace and persistent",
       .persistent = true,
       .workspace = "/home/u/proj",
       .wantLines = {pairing, "远程工作区：/home/u/proj", "持久连接已启用；以后登录系统时会自动连接。"}},
      {.name = "persistent with an agent that cannot be written: reported, the loop still starts",
       .persistent = true,
       .autostartError = Error("open plist: permission denied"),
       .wantLines = {pairing, "开机自连设置失败：open plist: permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRecorder r;
    runtimeConfig cfg;
    cfg.State.DeviceName = "dev";
    // An empty token must skip the refresh altogether; the first case shows this by the missing
    // "refresh line".
    cfg.State.ManagementToken = c.token;
    cfg.State.WorkspacePath = c.workspace;
    cfg.Persistent = c.persistent;
    // These flags are set by the fakes when they are called. executorStarted therefore turns true
    // even where the start then fails, and executorReleased only when the last owner of the
    // executor's handle lets go.
    bool executorStarted = false, loopRan = false, executorReleased = false;
    ConnectorParts parts{
        .refresh = [&](const RunContext&, const std::string& dir, const StatusFn& st,
                       const runtimeConfig& in) -> Result<runtimeConfig> {
          EXPECT_EQ(dir, "/cfg");
          // Marks the refresh's place among the other lines; since runConnector is not expected to
          // print it, it also shows that the refresh was called.
          st("refresh line");
          // The stop comes before the return, so the run sees a cancelled context together with
          // the wrapped cancellation error and must not take it for a network failure.
          if (c.stopDuringRefresh) r.ctx.stop();
          if (c.refreshError) return *c.refreshError;
          runtimeConfig out = in;
          // Only the returned copy gets this host. The loop can see it only if runConnector goes
          // on with the refresh's result instead of the configuration it was given.
          out.State.Tunnel.Host = "refreshed.example";
          return out;
        },
        .startExecutor = [&](const RunContext&, const runtimeConfig&) -> Result<RunningExecutor> {
          executorStarted = true;
          if (c.executorError) return *c.executorError;
          // The connector always fails with a text of its own, by which the loop recognises it.
          // The shared pointer holds null but still has a deleter, which runs when the last copy
          // goes and so records the release.
          return RunningExecutor{[]() -> Result<UniqueFd> { return Error("executor 4000"); },
                                 std::shared_ptr<void>(nullptr, [&](void*) { executorReleased = true; })};
        },
        .installAutostart = [&](const std::string&) -> Status {
          // This failure must not end the run: the case expects it as a status line, with wantLoop
          // left true.
          if (c.autostartError) return *c.autostartError;
          return {};
        },
        .tunnelLoop = [&](const RunContext&, const ExecutorConnector& executor, const StatusFn&,
                          const runtimeConfig& used, const CredentialsRefusedFn&) -> Status {
          loopRan = true;
          // The tunnel is given the executor's own way in.
          EXPECT_EQ(executor().error().message(), "executor 4000");
          // The refreshed endpoint is the one the sessions use.
          if (!c.token.empty() && !c.refreshError) {
            // Without a token, or after a failed refresh, no new host exists, so the check applies
            // only to a successful refresh.
            EXPECT_EQ(used.State.Tunnel.Host, "refreshed.example");
          }
          // The executor's handle has to be held for as long as the loop runs; dropping it earlier
          // would already have run the deleter.
          EXPECT_FALSE(executorReleased);
          return {};
        },
    };
    auto result = runConnector(r.ctx, "/cfg", r.status(), cfg, parts);
    EXPECT_EQ(r.lines, c.wantLines);
    EXPECT_EQ(loopRan, c.wantLoop);
    if (c.wantError.empty()) {
      EXPECT_TRUE(result.ok());
      // After a full run both flags are true. After a stop during the refresh both are false,
      // because nothing was started that would need releasing.
      EXPECT_EQ(executorReleased, executorStarted);
      EXPECT_EQ(executorStarted, c.wantLoop);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.wantError);
    }
    // An authorization failure at the refresh starts nothing.
    if (c.refreshError && c.wantError == c.refreshError->message()) {
      // Comparing the wanted error with the refresh error picks out the authorization case; in the
      // network case wantError is empty.
      EXPECT_FALSE(executorStarted);
    }
  }
}

TEST(ConnectorRun, WithoutStatusCallbackLinesAreDropped) {
  test::TestRun ctx;
  bool loopRan = false;
  ConnectorParts parts{
      .refresh = nullptr,
      .startExecutor = [](const RunContext&, const runtimeConfig&) -> Result<RunningExecutor> {
        // This loop never calls the connector, so an empty one with no handle is enough.
        return RunningExecutor{nullptr, nullptr};
      },
      .installAutostart = nullptr,
      .tunnelLoop = [&](const RunContext&, const ExecutorConnector&, const StatusFn& st, const runtimeConfig&,
                        const CredentialsRefusedFn&) -> Status {
        loopRan = true;
        EXPECT_TRUE(st);  // the loop may call it freely
        // A failed EXPECT_TRUE does not leave the lambda, so the guard keeps an empty callback
        // from being called.
        if (st) st("ignored");
        return {};
      },
  };
  EXPECT_TRUE(runConnector(ctx, "/cfg", nullptr, runtimeConfig{}, parts).ok());
  EXPECT_TRUE(loopRan);
}

// While the tunnel refuses the device, the loop's question goes to the same refresh as at
// the start: the service's refusal of the authorization ends the run with it (the entry
// then marks the device removed); a failure to ask keeps the run on its endpoint; a new
// endpoint is the one the next sessions use.
TEST(ConnectorRun, RefusedCredentialsAskTheRefreshAgain) {
  struct Case {
    const char* name;
    std::optional<Error> recheckError;
    // Left empty where the run ends with an error, since that branch does not look at it.
    std::string wantHost;      // the configuration the loop goes on with
    std::string wantRunError;  // empty: the run ends without error
  };
  const Case cases[] = {
      {"the service says the device is gone", Error("连接器授权已失效"), "", "连接器授权已失效"},
      {"the service cannot be reached", Error("无法访问 Halvane：dial tcp: connection refused"),
       "start.example", ""},
      {"the service gives a new endpoint", std::nullopt, "moved.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRecorder r;
    runtimeConfig cfg;
    cfg.State.DeviceName = "dev";
    cfg.State.ManagementToken = "t";
    int refreshes = 0;
    // Filled inside the loop but declared out here, so the checks can read the answer after the
    // run has returned.
    std::optional<Result<runtimeConfig>> answer;
    ConnectorParts parts{
        .refresh = [&](const RunContext&, const std::string&, const StatusFn&,
                       const runtimeConfig& in) -> Result<runtimeConfig> {
          runtimeConfig out = in;
          // Call 1 is the run's own refresh and sets start.example. Call 2 is the loop's question
          // and gives either the recheck error or moved.example.
          if (++refreshes == 1) {
            out.State.Tunnel.Host = "start.example";
            return out;
          }
          if (c.recheckError) return *c.recheckError;
          out.State.Tunnel.Host = "moved.example";
          return out;
        },
        .startExecutor = [](const RunContext&, const runtimeConfig&) -> Result<RunningExecutor> {
          return RunningExecutor{nullptr, nullptr};
        },
        .installAutostart = nullptr,
        .tunnelLoop = [&](const RunContext&, const ExecutorConnector&, const StatusFn&,
                          const runtimeConfig& used, const CredentialsRefusedFn& refused) -> Status {
          EXPECT_EQ(used.State.Tunnel.Host, "start.example");
          // Asks once, with the configuration in use, as a loop would after the tunnel refused the
          // device.
          answer.emplace(refused(used));
          // Passing the error on is how it becomes the run's result. For the unreachable service
          // no error may arrive here: the answer must be the configuration with start.example.
          if (!*answer) return answer->error();
          return {};
        },
    };
    Status result = runConnector(r.ctx, "/cfg", r.status(), cfg, parts);
    EXPECT_EQ(refreshes, 2);
    // An assertion, because the checks below dereference the optional.
    ASSERT_TRUE(answer.has_value());
    if (c.wantRunError.empty()) {
      EXPECT_TRUE(result.ok());
      ASSERT_TRUE(answer->ok());
      EXPECT_EQ((*answer)->State.Tunnel.Host, c.wantHost);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.wantRunError);
    }
  }
}

}  // namespace
}  // namespace halvane
