// The connector following the computer between networks, in network namespaces (see
// roaming_fixture.h). The product's numbers stay as they are; each case prints what it
// measured, which bench/roaming.sh collects.
#include <linux/tcp.h>
#include <signal.h>

#include <future>
#include <thread>

#include "roaming_fixture.h"
#include "test_run.h"

namespace halvane::test {
namespace {

TEST_F(RoamingTest, AddressChangeIsNoticedAtOnceAndThePortIsTakenBackWhenTheServerLetsGo) {
  startSshd(2, 3);
  pair();
  auto computer = runComputer();
  ASSERT_TRUE(computer->waitForOutput("连接成功", 30s)) << computer->stdoutText() << computer->stderrText();
  int port = device_.remotePort();
  ASSERT_TRUE(commandWorks());

  auto moved = Clock::now();
  moveComputer("10.77.0.12");
  ASSERT_TRUE(waitForCount(*computer, "连接中断", 1, 20s)) << computer->stdoutText();
  long long notice = msSince(moved);
  measure("notice", notice);
  // Noticed from the kernel's announcement, not from a keepalive a minute later.
  EXPECT_LT(notice, 5000);

  // The server still holds the port for the dead session until its client-alive probes
  // go unanswered; the connector's new session waits for it without failing.
  ASSERT_TRUE(eventually([&] { return !listening(port); }, 60s));
  auto released = Clock::now();
  measure("server_release", std::chrono::duration_cast<std::chrono::milliseconds>(released - moved).count());
  ASSERT_TRUE(waitForCount(*computer, "连接成功", 2, 30s)) << computer->stdoutText();
  long long back = msSince(released);
  measure("reconnect_after_release", back);
  EXPECT_LT(back, 6000);
  EXPECT_TRUE(commandWorks());

  // One interruption, told the usual way, and no failure of the waiting session.
  std::string out = computer->stdoutText();
  EXPECT_EQ(countOf(out, "连接中断"), 1) << out;
  EXPECT_NE(out.find("连接中断：本机地址 10.77.0.2 已失效，连接随之中断；2s 后自动重试……"), std::string::npos)
      << out;
}

// Twenty seconds without a link, with the tunnel idle or carrying a command's output into
// the outage: commands work again within five seconds of the link's return. Idle, the
// session survives: the probe after the return is answered at once. With data in flight
// either way, the answer waits behind a retransmission whose timer grew during the outage
// (the server's timer when its bytes were lost), so the connector starts a new session,
// once, and that is as quick.
void linkDownForTwentySeconds(RoamingTest& t, bool busy) {
  t.startSshd(0, 3);
  t.pair();
  auto computer = t.runComputer();
  ASSERT_TRUE(computer->waitForOutput("连接成功", 30s)) << computer->stdoutText() << computer->stderrText();
  ASSERT_TRUE(t.commandWorks());
  // The command's last messages (the server closing the forwarded channel) leave after the
  // service's client has its answer: cut the link only once they are through, or the idle
  // case is not idle.
  std::this_thread::sleep_for(1s);

  std::future<CommandResult> talking;
  if (busy) {
    talking = std::async(std::launch::async, [&] {
      return t.sim_.sshCommand(t.device_, "for i in $(seq 250); do echo tick; sleep 0.1; done", std::nullopt,
                               30s);
    });
    std::this_thread::sleep_for(1s);
  }
  t.net_.setLinkUp(kComputer, false);
  std::this_thread::sleep_for(20s);
  t.net_.setLinkUp(kComputer, true);
  auto back = Clock::now();
  ASSERT_TRUE(eventually([&] { return t.commandWorks(); }, 5s)) << computer->stdoutText();
  measure("command_after_link_up", msSince(back));
  EXPECT_LE(countOf(computer->stdoutText(), "连接中断"), busy ? 1 : 0) << computer->stdoutText();
  if (talking.valid()) talking.wait();
}

TEST_F(RoamingTest, LinkDownForTwentySecondsIdle) {
  linkDownForTwentySeconds(*this, false);
}

TEST_F(RoamingTest, LinkDownForTwentySecondsWithDataInFlight) {
  linkDownForTwentySeconds(*this, true);
}

TEST_F(RoamingTest, StoppedWhileTheAddressChangesNoticedOnWaking) {
  startSshd(2, 3);
  pair();
  auto computer = runComputer();
  ASSERT_TRUE(computer->waitForOutput("连接成功", 30s)) << computer->stdoutText() << computer->stderrText();
  int port = device_.remotePort();

  computer->sendSignal(SIGSTOP);
  moveComputer("10.77.0.22");
  // Stopped until well after the server let go, as a laptop that slept through it.
  ASSERT_TRUE(eventually([&] { return !listening(port); }, 60s));
  std::this_thread::sleep_for(3s);
  auto woke = Clock::now();
  computer->sendSignal(SIGCONT);

  ASSERT_TRUE(waitForCount(*computer, "连接中断", 1, 20s)) << computer->stdoutText();
  long long notice = msSince(woke);
  measure("notice_after_wake", notice);
  EXPECT_LT(notice, 5000);
  ASSERT_TRUE(waitForCount(*computer, "连接成功", 2, 30s)) << computer->stdoutText();
  long long up = msSince(woke);
  measure("reconnect_after_wake", up);
  EXPECT_LT(up, 8000);
  EXPECT_TRUE(commandWorks());
}

// The session loop in the computer's namespace, with the product's 60 s keepalive: changes
// beside the path cost nothing on the wire; a return of the path's own link costs one probe.
TEST_F(RoamingTest, OnlyChangesOfThePathCostAProbe) {
  startSshd(0, 3);
  pair();
  auto loaded = loadRuntimeConfig(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  runtimeConfig cfg = *loaded;
  net_.ip(kComputer, "link add dum0 type veth peer name dum1\nlink set dum1 up\n");

  net_.in(kComputer, [&] {
    RoamingState roaming;
    auto watch = NetworkWatch::open();
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    roaming.watch.emplace(std::move(*watch));
    test::TestRun ctx;
    auto pinned = pinnedHostKey(cfg.State.Tunnel.HostPublicKey);
    ASSERT_TRUE(pinned.ok());
    sshClientSettings settings{cfg.State.Tunnel.Username, cfg.TunnelSigner, pinned->check,
                               hostKeyAlgorithmsFor(pinned->typeName)};
    auto client = dialTunnelSSH(ctx, settings, cfg);
    ASSERT_TRUE(client.ok()) << client.error().message();
    int fd = client->stream.fd.get();
    auto segmentsOut = [fd] {
      tcp_info info{};
      socklen_t len = sizeof info;
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
      // A retransmission is TCP's business (the first segment after a link comes back may
      // meet a path still settling); what counts is what the connector chose to send.
      return info.tcpi_data_segs_out - info.tcpi_total_retrans;
    };
    SessionLoop loop(ctx, *client, "127.0.0.1", device_.remotePort(), nullptr, {}, &roaming);
    ASSERT_TRUE(loop.requestForward().ok());
    auto served = std::async(std::launch::async, [&] { return loop.serve(); });
    std::this_thread::sleep_for(500ms);

    auto before = segmentsOut();
    // Another interface comes, gets addresses and routes, goes down and up, and goes away.
    for (int i = 0; i < 3; ++i) {
      net_.ip(kComputer,
              "link set dum0 up\naddr add 192.168.77.1/24 dev dum0\naddr add fd77::1/64 dev dum0 nodad\n"
              "route add 198.51.100.0/24 dev dum0\nlink set dum0 down\nlink set dum0 up\n"
              "addr del 192.168.77.1/24 dev dum0\naddr flush dev dum0\nlink set dum0 down\n");
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(segmentsOut() - before, 0u) << "a change beside the path went on the wire";

    net_.setLinkUp(kComputer, false);
    std::this_thread::sleep_for(500ms);
    net_.setLinkUp(kComputer, true);
    EXPECT_TRUE(eventually([&] { return segmentsOut() - before >= 1u; }, 3s))
        << "no probe after the link's return";
    std::this_thread::sleep_for(kPathProbeTimeout + 1s);
    // One probe; in some runs the kernel counts a second segment for it right after the link
    // comes back (the loop decided once, as a trace of its decisions showed), never more.
    EXPECT_LE(segmentsOut() - before, 2u);
    EXPECT_EQ(served.wait_for(0s), std::future_status::timeout) << "the answered probe ended the session";
    ctx.stop();
    EXPECT_TRUE(served.get().isCancelled());
  });
}

}  // namespace
}  // namespace halvane::test
