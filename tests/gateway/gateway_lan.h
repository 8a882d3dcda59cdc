// One LAN of network namespaces shared by every gateway case: host 0 holds the service
// simulator (API and sshd on its loopback) and a paired connector serving as gateway; host
// 1 is the client's computer, which reaches nothing but host 0's 10.77.0.1.
//
// The test's main thread lives in host 0 for the whole run, so the simulator, its control
// calls and the service's ssh client all run there as they would on a loopback-only
// machine; the client side runs through `ip netns exec` (processes) or net.in(1, …)
// (sockets of this process).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "executor_test_support.h"
#include "netns.h"
#include "platform/fd.h"
#include "service_sim.h"
#include "test_process.h"

namespace halvane::test {

using namespace std::chrono_literals;

inline constexpr int kGatewayHost = 0;
inline constexpr int kClientHost = 1;
inline constexpr const char* kGatewayAddress = "10.77.0.1";
// Typed with hyphens and in lower case; everyone must agree on "HVGATE42".
inline constexpr const char* kGatewayCodeTyped = "hv-gate-42";
inline constexpr const char* kGatewayCode = "HVGATE42";
inline constexpr int kAPIPort = 32146;
inline constexpr int kTunnelPort = 32147;

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Moves the calling thread into a namespace for its lifetime and back afterwards.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!home_ || !ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(errno));
    }
  }
  ~EnterNamespace() { ::setns(home_.get(), CLONE_NEWNET); }
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;

 private:
  UniqueFd home_;
};

// A TCP connection from this process to host:port (IPv4), or an invalid descriptor.
inline UniqueFd tcpConnect(const std::string& host, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Everything the peer sends until it closes (or the limit passes).
inline std::string readToEnd(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One HTTP/1.1 exchange as raw text, the connection closed after it, so a test sees every
// header the gateway wrote.
// With endAfterRequest the sending side is shut after the request, as a client that goes away.
inline std::string rawHttp(const std::string& host, int port, const std::string& request,
                           bool endAfterRequest = false) {
  UniqueFd fd = tcpConnect(host, port);
  if (!fd) return "";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  if (endAfterRequest) ::shutdown(fd.get(), SHUT_WR);
  return readToEnd(fd.get());
}

inline std::string httpPost(const std::string& path, const std::string& body,
                            const std::string& method = "POST") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class GatewayLAN {
 public:
  GatewayLAN() : inGateway_(net.name(kGatewayHost)) {
    sim = std::make_unique<ServiceSim>();
    std::filesystem::create_directories(root.file("home"));
    gatewayDir = root.file("gateway");
    gatewayDevice = pairDirect(gatewayDir, "网关电脑");
    startGateway();
  }

  // The environment of every connector: the simulator's CA, a scratch home.
  EnvOverrides env() const {
    EnvOverrides e = sim->env();
    e["HOME"] = root.file("home");
    e["XDG_CONFIG_HOME"] = root.file("xdg");
    return e;
  }

  ProcessSpec connector(const std::string& dir, std::vector<std::string> args,
                        const std::string& name) const {
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE, "--config-dir", dir};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env();
    launch.name = name;
    return launch;
  }

  // Pairs a device on the gateway's host, straight with the service, and saves it.
  SimDevice pairDirect(const std::string& dir, const std::string& name) {
    std::string code = sim->issueCode(false);
    CommandResult r = runCommand(connector(dir,
                                           {"--api", sim->apiUrl(), "--code", code, "--device-name", name,
                                            "--pair-only", "--save-pairing"},
                                           "pair"),
                                 60s);
    if (r.status != 0) throw std::runtime_error("pairing on the gateway host failed: " + r.out + r.err);
    for (const SimDevice& d : sim->devices()) {
      if (d.deviceName == name) return d;
    }
    throw std::runtime_error("paired device not found at the service");
  }

  // A connector run serving as gateway, with its own tunnel up and both TCP services open.
  std::unique_ptr<TestProcess> runGateway(const std::string& dir, const std::string& code,
                                          const std::string& name) {
    auto p = std::make_unique<TestProcess>(
        connector(dir, {"--api", sim->apiUrl(), "--lan-gateway", "--gateway-code", code}, name));
    return p;
  }

  void startGateway() {
    gateway = runGateway(gatewayDir, kGatewayCodeTyped, "gateway");
    if (!gateway->waitForOutput("连接成功", 30s) || !waitForTcpPort(kAPIPort, 10s) ||
        !waitForTcpPort(kTunnelPort, 10s)) {
      throw std::runtime_error("the gateway did not come up: " + gateway->stdoutText() +
                               gateway->stderrText());
    }
  }
  void stopGateway() {
    gateway->terminate();
    gateway.reset();
  }

  // Must come first: every namespace outlives what runs in it.
  TestNetwork net{2};

 private:
  EnterNamespace inGateway_;

 public:
  TempDir root;
  std::unique_ptr<ServiceSim> sim;
  std::string gatewayDir;
  SimDevice gatewayDevice;
  std::unique_ptr<TestProcess> gateway;
};

// The cases share one LAN; it is built by the first case that needs it and taken down
// when all have run.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lan_) lan_ = std::make_unique<GatewayLAN>();
  }
  void SetUp() override {
    ASSERT_TRUE(lan_);
    // A case that stopped the gateway left it down: bring it back for the next.
    if (!lan_->gateway || !lan_->gateway->running()) lan_->startGateway();
    lan_->sim->clearScripts();
    lan_->sim->clearRequests();
  }
  GatewayLAN& lan() { return *lan_; }

 public:
  static void dropLAN() { lan_.reset(); }

 protected:
  static std::unique_ptr<GatewayLAN> lan_;
};

inline std::unique_ptr<GatewayLAN> GatewayTest::lan_;

class GatewayLANEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { GatewayTest::dropLAN(); }
};
inline ::testing::Environment* const kGatewayLANEnvironment =
    ::testing::AddGlobalTestEnvironment(new GatewayLANEnvironment);

// Peers that open kHostilePeers connections to each port and stop part-way: ten bytes of a
// relay nonce, or half a request line. To be called inside the client's host.
inline constexpr int kHostilePeers = 200;
inline std::vector<UniqueFd> holdUnauthenticated() {
  std::vector<UniqueFd> held;
  for (int i = 0; i < kHostilePeers; ++i) {
    UniqueFd relay = tcpConnect(kGatewayAddress, kTunnelPort);
    UniqueFd api = tcpConnect(kGatewayAddress, kAPIPort);
    if (!relay || !api) throw std::runtime_error("a hostile peer could not connect");
    ::send(relay.get(), "0123456789", 10, MSG_NOSIGNAL);
    ::send(api.get(), "POST /rpc HTTP/1.1\r\nHo", 22, MSG_NOSIGNAL);
    held.push_back(std::move(relay));
    held.push_back(std::move(api));
  }
  return held;
}

}  // namespace halvane::test
