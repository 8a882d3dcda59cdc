// The tunnel end to end: the real connector against the simulator's OpenSSH sshd, and the
// real ssh client running commands from the service's side through the reverse port.
#include <signal.h>

#include <atomic>
#include <future>
#include <sstream>

#include "base/format.h"
#include "executor/limits.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST_F(TunnelTest, PairsConnectsAndRunsCommandsThroughTheReversePort) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  SimDevice device = onlyDevice();

  std::vector<std::string> want = {format("设备“%s”已配对，正在连接 Halvane……", kTestDeviceName),
                                   "这是临时连接；关闭本程序即断开。",
                                   format("连接成功：%s（保持本程序运行）", kTestDeviceName)};
  EXPECT_EQ(lines(connector->stdoutText()), want);
  EXPECT_NE(connector->stderrText().find(format("连接成功，反向入口 127.0.0.1:%d\n", device.remotePort())),
            std::string::npos)
      << connector->stderrText();

  const std::string bigInput(3'000'000, 'x');
  struct Case {
    std::string name, command;
    std::optional<std::string> input;
    int status;
    std::string out, err;
  } cases[] = {
      {"output", "echo hello; printf '%s\\n' \"$0\"", std::nullopt, 0, "hello\n/bin/sh\n", ""},
      {"input and exit code", "cat; exit 3", std::string("line one\nline two\n"), 3, "line one\nline two\n",
       ""},
      {"standard error", "echo oops >&2; exit 1", std::nullopt, 1, "", "oops\n"},
      {"readiness probe", "halvane-internal-ping", std::nullopt, 0, "HV_SSH_READY\n", ""},
      // Larger than every window on the way, in both directions.
      {"large output",
       "head -c 5000000 /dev/zero | tr '\\0' a | wc -c; head -c 4000000 /dev/zero | tr '\\0' b", std::nullopt,
       0, "5000000\n" + std::string(4'000'000, 'b'), ""},
      {"large input", "wc -c", bigInput, 0, "3000000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = sim_.sshCommand(device, c.command, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(connector->running());
  EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), 0);
}

TEST_F(TunnelTest, TenForwardedSessionsAtOnceAllComplete) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  SimDevice device = onlyDevice();

  // Each holds its session open for a while, so that all ten are in the tunnel together,
  // and moves enough data to need several windows.
  std::vector<std::future<CommandResult>> runs;
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    runs.push_back(std::async(std::launch::async, [this, device, i] {
      return sim_.sshCommand(device, format("sleep 3; seq 1 200000 | sed 's/^/%d:/'", i), std::nullopt,
                             seconds(60));
    }));
  }
  for (int i = 0; i < 10; ++i) {
    CommandResult r = runs[i].get();
    SCOPED_TRACE(i);
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), 200000u);
    EXPECT_EQ(got.front(), format("%d:1", i));
    EXPECT_EQ(got.back(), format("%d:200000", i));
  }
  // Concurrent, not one after another: in sequence the sleeps alone would take 30 s. The
  // bound says nothing about speed, so a slow (sanitizer) build still passes.
  EXPECT_LT(Clock::now() - start, seconds(30));
  EXPECT_TRUE(connector->running());
}

// The soft and hard limits on open descriptors of a running process, from /proc.
std::pair<long, long> openFileLimits(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// The executor is reachable only through the tunnel: the connector holds no listening TCP
// socket that another local account could connect to.
TEST_F(TunnelTest, TheRunningConnectorListensOnNoTcpPort) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  CommandResult r = sim_.sshCommand(onlyDevice(), "echo through");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through\n");
  EXPECT_EQ(listeningTcpSockets(connector->pid()), std::vector<std::string>{});
}

// Forwarded connections that never authenticate (a flood through the reverse port) hold a
// bounded number of the connector's threads and are closed by the authentication time
// limit; the service's own commands still run meanwhile.
TEST_F(TunnelTest, SilentForwardedConnectionsHoldBoundedThreadsAndAreClosed) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  const pid_t pid = connector->pid();
  const int port = onlyDevice().remotePort();
  const int baseline = threadCount(pid);
  const int cap = static_cast<int>(kExecutorMaxUnauthenticated);

  constexpr int kSilent = 300;
  std::vector<UniqueFd> silent;
  int most = baseline;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(loopbackConnect(port));
    ASSERT_TRUE(silent.back().valid()) << "connection " << i;
    if (i % 10 == 0) most = std::max(most, threadCount(pid));
  }
  auto closedCount = [&] {
    int n = 0;
    char buf[4096];
    for (const auto& fd : silent) {
      ssize_t got;
      while ((got = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually(
      [&] {
        most = std::max(most, threadCount(pid));
        return closedCount() >= kSilent - cap;
      },
      seconds(10)))
      << closedCount() << " of " << kSilent << " closed";
  // At most the cap wait for authentication, and as many again may be ending.
  EXPECT_LE(most, baseline + 2 * cap + 2) << "threads with " << kSilent << " silent connections";

  CommandResult r = sim_.sshCommand(onlyDevice(), "echo through");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through\n");

  EXPECT_TRUE(eventually([&] { return closedCount() == kSilent; }, kExecutorAuthTimeout + seconds(5)))
      << closedCount() << " of " << kSilent << " closed";
  EXPECT_TRUE(eventually([&] { return threadCount(pid) <= baseline; }, seconds(5)))
      << threadCount(pid) << " threads, " << baseline << " before";
  EXPECT_TRUE(connector->running());
}

TEST_F(TunnelTest, ALowSoftDescriptorLimitIsRaisedSoConcurrentCommandsRun) {
  // Started with a soft limit of 64 under a hard one of 4096, as a stingy login session
  // would start it: forty commands at once need more than 64 descriptors in the connector.
  ProcessSpec launch =
      connectorSpec({"--code", sim_.issueCode(), "--device-name", kTestDeviceName}, "connector");
  launch.argv.insert(launch.argv.begin(), {"/usr/bin/prlimit", "--nofile=64:4096", "--"});
  TestProcess connector(std::move(launch));
  ASSERT_TRUE(connector.waitForOutput("连接成功", seconds(30))) << connector.stderrText();
  EXPECT_EQ(openFileLimits(connector.pid()), std::make_pair(4096L, 4096L));

  SimDevice device = onlyDevice();
  constexpr int kCount = 40;
  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < kCount; ++i) {
    runs.push_back(std::async(std::launch::async, [this, device, i] {
      return sim_.sshCommand(device, format("sleep 1; echo %d", i), std::nullopt, seconds(60));
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    CommandResult r = runs[i].get();
    SCOPED_TRACE(i);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, format("%d\n", i));
  }
}

TEST_F(TunnelTest, ClosingEitherSideOfAProxiedConnectionClosesTheOther) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  int port = onlyDevice().remotePort();
  const int baseline = fdCount(connector->pid());

  // The service's side closes: the connector's two sockets of each connection (its end
  // of the executor connection and the executor's own) go away.
  {
    std::vector<UniqueFd> conns;
    for (int i = 0; i < 5; ++i) {
      conns.push_back(tcpConnect(port));
      ASSERT_TRUE(conns.back().valid());
      EXPECT_EQ(readLine(conns.back().get()).rfind("SSH-2.0-Halvane-Connector", 0), 0u);
    }
    EXPECT_GE(fdCount(connector->pid()), baseline + 10);
  }
  EXPECT_TRUE(eventually([&] { return fdCount(connector->pid()) <= baseline; }, seconds(5)))
      << fdCount(connector->pid()) << " descriptors, " << baseline << " before";

  // The executor's side closes (it drops a client that does not speak SSH): the service's
  // connection sees its end.
  UniqueFd conn = tcpConnect(port);
  ASSERT_TRUE(conn.valid());
  readLine(conn.get());
  const char garbage[] = "not ssh at all\r\n\r\n";
  ASSERT_GT(::send(conn.get(), garbage, sizeof garbage - 1, MSG_NOSIGNAL), 0);
  auto start = Clock::now();
  char buf[256];
  ssize_t n;
  while ((n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the connection should end, not time out";
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_TRUE(connector->running());
}

TEST_F(TunnelTest, SignalDuringASessionEndsTheRunWithStatusZeroAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto connector = pairAndRun(sig == SIGINT ? "sigint" : "sigterm");
    ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
    int port = 0;
    for (const auto& d : sim_.devices()) port = d.remotePort();  // the newest device
    ASSERT_TRUE(waitForTcpPort(port, seconds(1)));

    auto start = Clock::now();
    connector->sendSignal(sig);
    EXPECT_EQ(connector->waitFor(seconds(1)), 0);
    EXPECT_LT(Clock::now() - start, seconds(1));
    EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), 0) << connector->stdoutText();
    // The forward was cancelled and the session closed: the port is free again.
    EXPECT_TRUE(eventually([&] { return !waitForTcpPort(port, milliseconds(50)); }, seconds(3)));
  }
}

TEST_F(TunnelTest, SignalDuringTheWaitEndsTheRunWithStatusZeroAtOnce) {
  // Neither way reaches the server: every session fails and the loop waits.
  sim_.directSsh(false);
  WebSocketScript refuse;
  refuse.rejectStatus = 503;
  refuse.rejectBody = "maintenance";
  refuse.count = 100;
  sim_.scriptWebSocket(refuse);

  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("后自动重试……", seconds(30))) << connector->stderrText();
  auto failure = lines(connector->stdoutText()).back();
  EXPECT_EQ(failure.rfind("连接中断：SSH 直连失败：dial tcp 127.0.0.1:", 0), 0u) << failure;
  EXPECT_NE(
      failure.find("；HTTPS 443 隧道失败：HTTPS 隧道建立失败（HTTP 503）：maintenance；2s 后自动重试……"),
      std::string::npos)
      << failure;

  auto start = Clock::now();
  connector->sendSignal(SIGTERM);
  EXPECT_EQ(connector->waitFor(seconds(1)), 0);
  EXPECT_LT(Clock::now() - start, seconds(1));
  EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), 1);
}

}  // namespace
}  // namespace halvane::test
