// A hostile LAN: peers that open connections to the relay and the API port and never
// prove anything must neither lock out a client that knows the code nor leave threads or
// descriptors behind in the gateway.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/run_context.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/envelope.h"
#include "gateway/server/server_limits.h"
#include "gateway_lan.h"
#include "sanitizers.h"
#include "test_run.h"

namespace halvane::test {
namespace {

// A refresh of the gateway's own device, sealed with the code: a fresh call each time.
std::string sealedRefresh(const SimDevice& self) {
  nlohmann::json call{{"method", "POST"},
                      {"path", "/tunnel"},
                      {"body", {{"deviceId", self.deviceId}, {"managementToken", self.managementToken}}}};
  auto env = gateway::sealGatewayPayload(kGatewayCode, call);
  if (!env) throw std::runtime_error(env.error().message());
  return gateway::encodeGatewayEnvelope(*env);
}

// A client that knows the code gets through on both ports: an authenticated call through
// the API relay, and a relay to the tunnel server. Inside the client's host.
void expectAClientGetsThrough(const SimDevice& self) {
  std::string got = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", sealedRefresh(self)));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  test::TestRun ctx;
  auto stream =
      gateway::dialTunnelRelay(ctx, relayConfig{kGatewayAddress, kAPIPort, kTunnelPort, kGatewayCode, ""});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(readToEnd(stream->get(), 2s).rfind("SSH-2.0-", 0), 0u);
}

TEST_F(GatewayTest, UnprovenConnectionsBeyondTheCapAreClosedAtOnce) {
  const pid_t gw = lan().gateway->pid();
  const int threads = threadCount(gw);
  const int fds = fdCount(gw);
  const SimDevice& self = lan().gatewayDevice;

  lan().net.in(kClientHost, [&] {
    std::vector<UniqueFd> held = holdUnauthenticated();
    // The gateway keeps at most its caps of them; the rest were closed on arrival. A slow
    // gateway (a sanitizer build) takes a moment to work through the flood, and as each
    // newcomer is accepted before the oldest goes it may be one over meanwhile.
    const int caps = static_cast<int>(kMaxPendingRelayConnections + kMaxPendingAPIConnections);
    auto closedByGateway = [&held] {
      int closed = 0;
      for (const UniqueFd& fd : held) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) ++closed;
      }
      return closed;
    };
    EXPECT_TRUE(eventually([&] { return closedByGateway() >= 2 * kHostilePeers - caps; }, 5s))
        << closedByGateway() << " closed";
    EXPECT_TRUE(eventually([&] { return fdCount(gw) <= fds + caps; }, 5s))
        << fdCount(gw) << " > " << fds + caps;

    // While every peer still holds on.
    expectAClientGetsThrough(self);
  });

  // Every peer is gone (closed above, or cut by the gateway's own limits): the gateway
  // is back to what it held before.
  EXPECT_TRUE(eventually([&] { return threadCount(gw) == threads && fdCount(gw) == fds; }, 15s))
      << "threads " << threadCount(gw) << " (was " << threads << "), descriptors " << fdCount(gw) << " (was "
      << fds << ")";
  EXPECT_TRUE(lan().gateway->running());
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Peers that recorded one good call replay it on connection after connection, then start a
// second request whose body never finishes. A replay proves nothing: the call reaches the
// service once, each such connection stays within the cap of unproven ones, and the
// gateway's threads, descriptors and memory come back.
TEST_F(GatewayTest, ReplayingPeersAreHeldToTheCapOfStrangers) {
  const pid_t gw = lan().gateway->pid();
  const int threads = threadCount(gw);
  const int fds = fdCount(gw);
  const long rss = rssKiB(gw);
  const SimDevice& self = lan().gatewayDevice;
  const std::string recorded = sealedRefresh(self);
  const std::string replay =
      "POST /rpc HTTP/1.1\r\nHost: g\r\nContent-Length: " + std::to_string(recorded.size()) + "\r\n\r\n" +
      recorded;
  const std::string trickle =
      "POST /rpc HTTP/1.1\r\nHost: g\r\nContent-Length: 250000\r\n\r\n" + std::string(100000, 'x');
  constexpr int kReplayers = 300;

  // The peers' sockets live in the client's host; the simulator is asked from the gateway's.
  std::vector<UniqueFd> held;
  lan().net.in(kClientHost, [&] {
    std::string first = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", recorded));
    ASSERT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
    for (int i = 0; i < kReplayers; ++i) {
      UniqueFd fd = tcpConnect(kGatewayAddress, kAPIPort);
      ASSERT_TRUE(fd);
      ::send(fd.get(), replay.data(), replay.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::send(fd.get(), trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      held.push_back(std::move(fd));
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lan().sim->requests("/tunnel").size(), 1u) << "a replay reached the service";
  EXPECT_LE(fdCount(gw), fds + static_cast<int>(kMaxPendingAPIConnections) + 8);
  // The sanitizers' allocator keeps freed memory in quarantine: resident size says nothing there.
  if (!kSanitizerBuild) {
    EXPECT_LE(rssKiB(gw), rss + 32 * 1024) << "KiB, was " << rss;
  }

  // A client that knows the code still gets through, on both ports.
  lan().net.in(kClientHost, [&] { expectAClientGetsThrough(self); });
  held.clear();

  EXPECT_TRUE(eventually([&] { return threadCount(gw) == threads && fdCount(gw) == fds; }, 15s))
      << "threads " << threadCount(gw) << " (was " << threads << "), descriptors " << fdCount(gw) << " (was "
      << fds << ")";
  if (!kSanitizerBuild) {
    EXPECT_LE(rssKiB(gw), rss + 16 * 1024) << "KiB, was " << rss;
  }
  EXPECT_TRUE(lan().gateway->running());
}

// The CPU time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// The descriptor limit that leaves the process exactly one free descriptor: the second
// lowest number it does not use.
rlim_t limitLeavingOneFree(pid_t pid) {
  std::vector<int> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(used.begin(), used.end());
  int free = 0;
  for (int n = 0;; ++n) {
    if (std::binary_search(used.begin(), used.end(), n)) continue;
    if (++free == 2) return static_cast<rlim_t>(n);
  }
}

// Lowers another process's descriptor limit for its lifetime.
class LoweredDescriptorLimit {
 public:
  LoweredDescriptorLimit(pid_t pid, rlim_t soft) : pid_(pid) {
    ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_);
    rlimit low = old_;
    low.rlim_cur = soft;
    ok_ = ::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr) == 0;
  }
  ~LoweredDescriptorLimit() { restore(); }
  void restore() {
    if (ok_) ::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  rlimit old_{};
  bool ok_ = false;
};

// The gateway runs out of descriptors while it accepts. A proven call that gets the last
// one is answered (it cannot reach the service); connections beyond wait in the listen
// queues of both ports without the gateway spinning on them; once descriptors are free
// again every client is served on both.
TEST_F(GatewayTest, ADescriptorShortageWhileAcceptingNeitherEndsNorSpinsTheGateway) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  const pid_t gw = lan().gateway->pid();
  const SimDevice& self = lan().gatewayDevice;
  LoweredDescriptorLimit limit(gw, limitLeavingOneFree(gw));
  ASSERT_TRUE(limit.ok()) << std::strerror(errno);

  std::vector<UniqueFd> held;
  lan().net.in(kClientHost, [&] {
    // Accepting takes the last descriptor; the call has none left for its own work.
    std::string got = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", sealedRefresh(self)));
    EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway", 0), 0u) << got;
    // The first takes the free descriptor, the rest stay queued, on both ports.
    for (int i = 0; i < 5; ++i) {
      UniqueFd api = tcpConnect(kGatewayAddress, kAPIPort);
      UniqueFd relay = tcpConnect(kGatewayAddress, kTunnelPort);
      ASSERT_TRUE(api && relay);
      ::send(api.get(), "POST /rpc HTTP/1.1\r\nHo", 22, MSG_NOSIGNAL);
      ::send(relay.get(), "0123456789", 10, MSG_NOSIGNAL);
      held.push_back(std::move(api));
      held.push_back(std::move(relay));
    }
  });
  std::this_thread::sleep_for(300ms);
  const long before = cpuTicks(gw);
  std::this_thread::sleep_for(1s);
  const long spent = cpuTicks(gw) - before;
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in a second without descriptors";
  ASSERT_TRUE(lan().gateway->running());

  limit.restore();
  lan().net.in(kClientHost, [&] { expectAClientGetsThrough(self); });
  held.clear();
  EXPECT_TRUE(lan().gateway->running());
}

}  // namespace
}  // namespace halvane::test
