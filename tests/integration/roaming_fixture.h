// The roaming set-up in network namespaces: host 0 is the service (the simulator on its
// loopback, and a real sshd of the test's own on 10.77.0.1 whose client-alive settings each
// case picks), host 1 is the computer. Shared by the roaming tests and the roaming
// measurements in bench/roaming; each prints what it measured ("[measure] ..."), which
// bench/roaming.sh collects.
#pragma once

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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kServer = 0;
inline constexpr int kComputer = 1;
inline constexpr const char* kServerAddress = "10.77.0.1";
inline constexpr int kSshdPort = 2222;

inline long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
inline void measure(const std::string& what, long long ms) {
  std::cout << "[measure] " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << " " << what
            << "_ms=" << ms << std::endl;
}

// Every process whose parent is pid, and theirs: sshd's per-connection processes.
inline std::vector<pid_t> descendants(pid_t root) {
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

}  // namespace halvane::test
