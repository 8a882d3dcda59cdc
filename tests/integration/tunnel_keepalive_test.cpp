// The session loop in this process against the simulator's sshd, with the keepalive
// interval shortened through the session's timings (the product always uses 60 s).
#include <signal.h>

#include <atomic>
#include <future>

#include "core/runtime_config.h"
#include "test_run.h"
#include "tunnel/host_key.h"
#include "tunnel/session_loop.h"
#include "tunnel/transports.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class TunnelSessionLoopTest : public TunnelTest {
 protected:
  void SetUp() override {
    device_ = pairSaved();
    auto loaded = loadRuntimeConfig(dir_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    cfg_ = *loaded;
  }

  Result<TunnelClient> dial(const RunContext& ctx) {
    auto pinned = pinnedHostKey(cfg_.State.Tunnel.HostPublicKey);
    if (!pinned) return pinned.error();
    sshClientSettings settings{cfg_.State.Tunnel.Username, cfg_.TunnelSigner, pinned->check,
                               hostKeyAlgorithmsFor(pinned->typeName)};
    return dialTunnelSSH(ctx, settings, cfg_);
  }

  SimDevice device_;
  runtimeConfig cfg_;
};

TEST_F(TunnelSessionLoopTest, FailureRepliesToKeepalivesKeepTheSession) {
  test::TestRun ctx;
  auto client = dial(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  int port = device_.remotePort();
  // sshd answers keepalive@openssh.com with a failure reply: alive all the same.
  SessionLoop loop(ctx, *client, "127.0.0.1", port, nullptr, SessionTimings{milliseconds(200)});
  ASSERT_TRUE(loop.requestForward().ok());
  auto served = std::async(std::launch::async, [&] { return loop.serve(); });
  EXPECT_EQ(served.wait_for(seconds(2)), std::future_status::timeout) << "the session ended on its own";
  EXPECT_TRUE(waitForTcpPort(port, seconds(1)));

  auto start = Clock::now();
  ctx.stop();
  ASSERT_EQ(served.wait_for(seconds(1)), std::future_status::ready);
  EXPECT_TRUE(served.get().isCancelled());
  loop.close();
  EXPECT_LT(Clock::now() - start, seconds(1));
  // The forward was cancelled: nothing listens on the device's port any more.
  EXPECT_FALSE(waitForTcpPort(port, milliseconds(100)));
}

TEST_F(TunnelSessionLoopTest, UnansweredKeepaliveEndsTheSession) {
  test::TestRun ctx;
  auto client = dial(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  SessionLoop loop(ctx, *client, "127.0.0.1", device_.remotePort(), nullptr, SessionTimings{seconds(1)});
  ASSERT_TRUE(loop.requestForward().ok());

  // The simulator carries the direct connection through a relay of its own; stopping the
  // simulator's process freezes that path as a dead NAT mapping would: no reset, no FIN,
  // just silence.
  pid_t simPid = sim_.control("GET", "/info").at("pid").get<pid_t>();
  auto start = Clock::now();
  ASSERT_EQ(::kill(simPid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{simPid};

  Error ended = loop.serve();
  auto took = Clock::now() - start;
  EXPECT_EQ(ended.message(), "隧道服务器 1s 内没有回应保活探测");
  // The first probe at 1 s, found unanswered at 2 s.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3000));

  // Closing does not wait for answers from a path found dead.
  auto closeStart = Clock::now();
  loop.close();
  EXPECT_LT(Clock::now() - closeStart, milliseconds(500));
}

TEST_F(TunnelSessionLoopTest, WakingFromSleepProbesAtOnceWithAShortLimit) {
  test::TestRun ctx;
  auto client = dial(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The product's keepalive interval; the suspend clock is the test's own.
  std::atomic<long long> suspendedSeconds{0};
  SessionTimings timings;
  timings.suspendClock = [&] { return std::chrono::nanoseconds(seconds(suspendedSeconds.load())); };
  SessionLoop loop(ctx, *client, "127.0.0.1", device_.remotePort(), nullptr, timings);
  ASSERT_TRUE(loop.requestForward().ok());

  pid_t simPid = sim_.control("GET", "/info").at("pid").get<pid_t>();
  ASSERT_EQ(::kill(simPid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{simPid};
  // Three minutes asleep, as the boot clock tells it; the path went silent meanwhile.
  suspendedSeconds = 180;
  auto start = Clock::now();
  Error ended = loop.serve();
  auto took = Clock::now() - start;
  // The stopped simulator's kernel still takes the probe: with the probe acknowledged and
  // unanswered, the session gives up after 2 s instead of the full 4 s.
  EXPECT_EQ(ended.message(), "网络变化后，隧道服务器 2s 内没有回应探测");
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, seconds(10));
}

TEST_F(TunnelSessionLoopTest, ConnectionToAMissingExecutorEndsAloneAndTheSessionGoesOn) {
  test::TestRun ctx;
  auto client = dial(ctx);
  ASSERT_TRUE(client.ok()) << client.error().message();
  int port = device_.remotePort();
  // The executor is gone: it refuses every connection.
  int asked = 0;
  SessionLoop loop(ctx, *client, "127.0.0.1", port, [&asked]() -> Result<UniqueFd> {
    ++asked;
    return Error("executor ended");
  });
  ASSERT_TRUE(loop.requestForward().ok());
  auto served = std::async(std::launch::async, [&] { return loop.serve(); });

  for (int i = 0; i < 3; ++i) {
    UniqueFd conn = tcpConnect(port);
    ASSERT_TRUE(conn.valid());
    auto start = Clock::now();
    char c;
    EXPECT_EQ(::recv(conn.get(), &c, 1, 0), 0);  // closed, not timed out
    EXPECT_LT(Clock::now() - start, seconds(5));
  }
  EXPECT_EQ(served.wait_for(milliseconds(100)), std::future_status::timeout);
  ctx.stop();
  EXPECT_TRUE(served.get().isCancelled());
  EXPECT_EQ(asked, 3);
}

// A reverse port still held on the server (here by a listener of this test, as a dead
// session's forward would be) is asked for again every 2 s: taken once it is free, and given
// up as the session's failure once the retry limit has passed.
TEST_F(TunnelSessionLoopTest, RefusedPortIsAskedForAgainUntilFreeOrTheLimit) {
  const int port = device_.remotePort();
  auto holdPort = [port] { return std::move(listenOnLoopback(port).fd); };
  test::TestRun ctx;
  SessionTimings timings;
  timings.forwardRetryLimit = seconds(3);

  {
    UniqueFd held = holdPort();
    auto client = dial(ctx);
    ASSERT_TRUE(client.ok()) << client.error().message();
    SessionLoop loop(ctx, *client, "127.0.0.1", port, nullptr, timings);
    EXPECT_EQ(loop.requestForward(false).error().message(), "服务器拒绝了端口转发请求");  // no retry asked
    auto start = Clock::now();
    auto st = loop.requestForward(true);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "服务器拒绝了端口转发请求");
    // Asked at 0 s and 2 s; a third request at 4 s would fall past the limit.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, seconds(6));
  }
  {
    UniqueFd held = holdPort();
    auto client = dial(ctx);
    ASSERT_TRUE(client.ok()) << client.error().message();
    SessionLoop loop(ctx, *client, "127.0.0.1", port, nullptr, timings);
    auto asked = std::async(std::launch::async, [&] { return loop.requestForward(true); });
    std::this_thread::sleep_for(milliseconds(1000));
    held.reset();  // the server lets the port go between two requests
    ASSERT_EQ(asked.wait_for(seconds(5)), std::future_status::ready);
    auto st = asked.get();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(waitForTcpPort(port, seconds(1)));
  }
}

}  // namespace
}  // namespace halvane::test
