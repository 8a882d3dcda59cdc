// Roaming measurements too long for the suite, run by bench/roaming.sh: what a quiet network
// costs on the wire, and how long the tunnel server holds a dead session's port.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "roaming_fixture.h"

namespace halvane::test {
namespace {

// The product's own schedule on a quiet network, counted on the wire from outside the
// connector: SSH packets the connector's tunnel socket sent over HALVANE_QUIET_SECONDS
// (default 600), while an interface beside the path comes and goes every 30 s. Ten minutes
// is the point.
class QuietNetwork : public RoamingTest {};
TEST_F(QuietNetwork, CostsOnlyTheKeepalive) {
  const char* env = std::getenv("HALVANE_QUIET_SECONDS");
  int seconds = env ? std::atoi(env) : 600;
  startSshd(0, 3);
  pair();
  auto computer = runComputer();
  ASSERT_TRUE(computer->waitForOutput("连接成功", 30s)) << computer->stdoutText();
  auto segmentsOut = [&] {
    CommandResult r = runCommand(net_.inside(
        kComputer,
        {.argv = {"ss", "-Htin", "dst", std::string(kServerAddress) + ":" + std::to_string(kSshdPort)}}));
    auto at = r.out.find("data_segs_out:");
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 14);
  };
  int before = segmentsOut();
  ASSERT_GE(before, 0);
  auto start = Clock::now();
  for (int i = 0; Clock::now() - start < std::chrono::seconds(seconds); ++i) {
    std::string name = "side" + std::to_string(i % 2);
    net_.ip(kComputer, "link add " + name + " type veth peer name " + name + "p\nlink set " + name +
                           " up\naddr add 192.168.77." + std::to_string(i % 200 + 1) + "/24 dev " + name +
                           "\nlink set " + name + " down\nlink del " + name + "\n");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        30s, start + std::chrono::seconds(seconds) - Clock::now()));
  }
  int sent = segmentsOut() - before;
  std::cout << "[measure] QuietNetworkCostsOnlyTheKeepalive segments_in_" << seconds << "s=" << sent
            << std::endl;
  // One keepalive a minute, each one SSH packet in one segment.
  EXPECT_LE(sent, seconds / 60 + 1);
  EXPECT_EQ(countOf(computer->stdoutText(), "连接中断"), 0);
}

// What the server decides: how long sshd holds a dead session's reverse port, with the
// service silent or trying the port every half second (each takes up to two minutes).
// HALVANE_RELEASE_CAP_SECONDS bounds the wait (default 150); HALVANE_SERVER_TCP_RETRIES2
// sets the server host's net.ipv4.tcp_retries2 (how long its kernel retransmits
// unacknowledged data before it drops the connection).
void measureRelease(RoamingTest& t, int aliveInterval, int aliveCountMax, bool serviceTries) {
  const char* cap = std::getenv("HALVANE_RELEASE_CAP_SECONDS");
  auto limit = std::chrono::seconds(cap ? std::atoi(cap) : 150);
  if (const char* retries = std::getenv("HALVANE_SERVER_TCP_RETRIES2")) {
    CommandResult r = runCommand(
        t.net_.inside(kServer, {.argv = {"sysctl", "-w", std::string("net.ipv4.tcp_retries2=") + retries}}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  t.startSshd(aliveInterval, aliveCountMax);
  t.pair();
  auto computer = t.runComputer();
  ASSERT_TRUE(computer->waitForOutput("连接成功", 30s)) << computer->stdoutText();
  int port = t.device_.remotePort();
  // The computer sleeps through it, so that only the server acts.
  computer->sendSignal(SIGSTOP);
  auto moved = Clock::now();
  t.moveComputer("10.77.0.32");
  std::atomic<bool> done{false};
  std::thread service;
  if (serviceTries) {
    service = std::thread([&] {
      while (!done) {
        UniqueFd c = loopbackConnect(port);
        if (c) {
          pollfd p{c.get(), POLLIN, 0};
          ::poll(&p, 1, 400);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  bool released = eventually([&] { return !RoamingTest::listening(port); }, limit);
  done = true;
  if (service.joinable()) service.join();
  measure(released ? "server_release" : "server_release_over", msSince(moved));
  computer->sendSignal(SIGCONT);
}

class ServerRelease : public RoamingTest {};
TEST_F(ServerRelease, Alive5x3Silent) {
  measureRelease(*this, 5, 3, false);
}
TEST_F(ServerRelease, Alive5x3ServiceTrying) {
  measureRelease(*this, 5, 3, true);
}
TEST_F(ServerRelease, Alive2x3Silent) {
  measureRelease(*this, 2, 3, false);
}
TEST_F(ServerRelease, Alive2x3ServiceTrying) {
  measureRelease(*this, 2, 3, true);
}
TEST_F(ServerRelease, NoAliveServiceTrying) {
  measureRelease(*this, 0, 3, true);
}

}  // namespace
}  // namespace halvane::test
