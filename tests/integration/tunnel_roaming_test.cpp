// The connector following the computer between networks, in network namespaces: host 0 is
// the service (the simulator on its loopback, and a real sshd of the test's own on
// 10.77.0.1 whose client-alive settings each case picks), host 1 is the computer. The
// product's numbers stay as they are; each case prints what it measured ("[measure] ..."),
// which bench/roaming.sh collects.
// The kernel's tcp_info: the C library's copy lacks the segment counters.
#include <linux/tcp.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "connector_sandbox.h"
#include "core/runtime_config.h"
#include "netns.h"
#include "tunnel/host_key.h"
#include "tunnel/session_loop.h"
#include "tunnel/transports.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kServer = 0;
constexpr int kComputer = 1;
constexpr const char* kServerAddress = "10.77.0.1";
constexpr int kSshdPort = 2222;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
void measure(const std::string& what, long long ms) {
  std::cout << "[measure] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << " " << what
            << "_ms=" << ms << std::endl;
}

// Every process whose parent is pid, and theirs: sshd's per-connection processes.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
      if (pid <= 0) continue;
      std::ifstream stat(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == found[i]) {
        found.push_back(pid);
      }
    }
  }
  found.erase(found.begin());
  return found;
}

class RoamingTest : public ::testing::Test {
 public:
  RoamingTest() : inServer_(net_.name(kServer)) { std::filesystem::create_directories(root_.file("home")); }
  ~RoamingTest() override {
    // The sshd sessions outlive their listener; each is ended by its own pid.
    if (sshd_) {
      for (pid_t p : descendants(sshd_->pid())) ::kill(p, SIGKILL);
      sshd_.reset();
    }
  }

  EnvOverrides env() const {
    EnvOverrides e = sim_.env();
    e["HOME"] = root_.file("home");
    e["XDG_CONFIG_HOME"] = root_.file("xdg");
    return e;
  }
  ProcessSpec connector(std::vector<std::string> args, const std::string& name) const {
    return connectorLaunch(sim_, dir_, env(), args, name);
  }

  // The tunnel server on the LAN, sharing the simulator's keys and authorized_keys. With
  // aliveInterval 0 it never probes its clients (OpenSSH's default).
  void startSshd(int aliveInterval, int aliveCountMax) {
    std::ifstream in(sim_.info().stateDir + "/sshd_config");
    std::string config, line;
    while (std::getline(in, line)) {
      if (line.rfind("ListenAddress", 0) == 0 || line.rfind("PidFile", 0) == 0) continue;
      config += line + "\n";
    }
    config += "ListenAddress " + std::string(kServerAddress) + ":" + std::to_string(kSshdPort) + "\n";
    config += "PidFile none\n";
    config += "ClientAliveInterval " + std::to_string(aliveInterval) + "\n";
    config += "ClientAliveCountMax " + std::to_string(aliveCountMax) + "\n";
    std::string path = root_.file("sshd_config");
    std::ofstream(path) << config;
    sshd_ = std::make_unique<TestProcess>(
        ProcessSpec{.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", path}, .name = "lan-sshd"});
    ASSERT_TRUE(waitForTcpPort(kSshdPort, 10s, kServerAddress)) << sshd_->stderrText();
  }

  // Pairs on the service's host and points the saved endpoint at the LAN's sshd. The
  // computer cannot reach the service's API later, so its runs go on with the saved
  // endpoint.
  void pair() {
    CommandResult r = runCommand(connector({"--code", sim_.issueCode(), "--device-name", kTestDeviceName,
                                            "--pair-only", "--save-pairing"},
                                           "pair"),
                                 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    device_ = sim_.devices().at(0);
    std::string statePath = dir_ + "/state.json";
    nlohmann::ordered_json state = nlohmann::ordered_json::parse(std::ifstream(statePath));
    state["tunnel"]["host"] = kServerAddress;
    state["tunnel"]["port"] = kSshdPort;
    std::ofstream(statePath) << state.dump();
  }

  std::unique_ptr<TestProcess> runComputer() {
    auto p = std::make_unique<TestProcess>(net_.inside(kComputer, connector({}, "connector")));
    return p;
  }

  // Whether something listens on the service host's 127.0.0.1:port, read from the kernel's
  // table without connecting (a connection would make sshd talk to the dead session).
  static bool listening(int port) {
    std::ifstream tcp("/proc/thread-self/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      if (local == want && state == "0A") return true;
    }
    return false;
  }

  bool commandWorks() {
    CommandResult r = sim_.sshCommand(device_, "echo roamed", std::nullopt, 5s);
    return r.status == 0 && r.out == "roamed\n";
  }

  void moveComputer(const std::string& to) {
    net_.ip(kComputer, "addr del 10.77.0.2/24 dev lan0\naddr add " + to + "/24 dev lan0\n");
  }

  TestNetwork net_{2};
  ThreadInNamespace inServer_;
  TempDir root_;
  ServiceSim sim_;
  std::string dir_ = root_.file("cfg");
  std::unique_ptr<TestProcess> sshd_;
  SimDevice device_;
};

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
    RunContext ctx;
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

// The product's own schedule on a quiet network, counted on the wire from outside the
// connector: SSH packets the connector's tunnel socket sent over HALVANE_QUIET_SECONDS
// (default 600), while an interface beside the path comes and goes every 30 s. For
// bench/roaming.sh, not the suite: ten minutes is the point.
TEST_F(RoamingTest, DISABLED_QuietNetworkCostsOnlyTheKeepalive) {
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
// service silent or trying the port every half second. Measurements for bench/roaming.sh,
// not run in the suite (each takes up to two minutes).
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
TEST_F(ServerRelease, DISABLED_Alive5x3Silent) {
  measureRelease(*this, 5, 3, false);
}
TEST_F(ServerRelease, DISABLED_Alive5x3ServiceTrying) {
  measureRelease(*this, 5, 3, true);
}
TEST_F(ServerRelease, DISABLED_Alive2x3Silent) {
  measureRelease(*this, 2, 3, false);
}
TEST_F(ServerRelease, DISABLED_Alive2x3ServiceTrying) {
  measureRelease(*this, 2, 3, true);
}
TEST_F(ServerRelease, DISABLED_NoAliveServiceTrying) {
  measureRelease(*this, 0, 3, true);
}

}  // namespace
}  // namespace halvane::test
