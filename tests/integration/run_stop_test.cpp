// An interrupt ends a paired run within a second, whatever the run is waiting for: the
// endpoint refresh, the TLS handshake and the opening of the WebSocket way, the SSH
// handshake, or the wait before the next attempt. Each phase has a peer that stalls in it.
#include <signal.h>

#include <fstream>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "stalling_peer.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The requirement is one second; the rest is slack for a loaded test machine.
constexpr auto kStopLimit = milliseconds(2000);

// A TLS record header that announces a server handshake message of 122 bytes, and the first
// byte of it: the client has sent its hello and now waits for the rest of the reply.
const std::string kServerHelloStart("\x16\x03\x03\x00\x7a\x02", 6);

class RunStopTest : public TunnelTest {
 public:
  // Points the saved device's service address at a peer of this test: the refresh and the
  // WebSocket way both go there.
  void setSavedAPIPort(int port) {
    const std::string path = dir_ + "/state.json";
    auto state = nlohmann::json::parse(readFile(path));
    state["apiUrl"] = format("https://127.0.0.1:%d/pellum/api/connectors", port);
    std::ofstream(path, std::ios::trunc) << state.dump();
  }
};

struct StopCase {
  std::string phase;
  StallingPeerOptions peer{};
  std::vector<std::string> args{};  // beyond the saved device's run
  // Prepares the service and the saved device (after pairing, before the run).
  std::function<void(ServiceSim&, RunStopTest&, const SimDevice&, const StallingPeer&)> arrange;
  // True once the run is caught in the phase.
  std::function<bool(ServiceSim&, const StallingPeer&, TestProcess&)> inPhase;
};

TEST_F(RunStopTest, InterruptEndsTheRunWithinASecondInEveryPhase) {
  const StopCase cases[] = {
      {
          .phase = "refresh: the service's port accepts and never answers",
          .arrange = [](ServiceSim&, RunStopTest& t, const SimDevice&,
                        const StallingPeer& peer) { t.setSavedAPIPort(peer.port()); },
          .inPhase = [](ServiceSim&, const StallingPeer& peer, TestProcess&) { return peer.talking() >= 1; },
      },
      {
          .phase = "refresh: the request was read and is never answered",
          .arrange = [](ServiceSim& sim, RunStopTest&, const SimDevice&,
                        const StallingPeer&) { sim.script("tunnel", {.hang = true}); },
          .inPhase = [](ServiceSim& sim, const StallingPeer&,
                        TestProcess&) { return !sim.requests("/tunnel").empty(); },
      },
      {
          // The gateway's ports are never bound: the stop comes before the refresh ends.
          .phase = "refresh before the LAN gateway starts",
          .args = {"--lan-gateway", "--gateway-code", "hv-gate-42"},
          .arrange = [](ServiceSim& sim, RunStopTest&, const SimDevice&,
                        const StallingPeer&) { sim.script("tunnel", {.hang = true}); },
          .inPhase = [](ServiceSim& sim, const StallingPeer&,
                        TestProcess&) { return !sim.requests("/tunnel").empty(); },
      },
      {
          // The refresh's connection is closed at once (the run goes on with the saved
          // endpoint), the direct way is refused, and the WebSocket way's TLS stalls.
          .phase = "TLS handshake of the WebSocket way",
          .peer = {.closeFirst = 1, .partialReply = kServerHelloStart},
          .arrange =
              [](ServiceSim& sim, RunStopTest& t, const SimDevice&, const StallingPeer& peer) {
                sim.directSsh(false);
                t.setSavedAPIPort(peer.port());
              },
          .inPhase = [](ServiceSim&, const StallingPeer& peer,
                        TestProcess&) { return peer.accepted() >= 2 && peer.talking() >= 1; },
      },
      {
          .phase = "SSH handshake: the tunnel server's port accepts and is silent",
          .arrange =
              [](ServiceSim& sim, RunStopTest&, const SimDevice& device, const StallingPeer& peer) {
                sim.setTunnel(device.deviceId, {{"port", peer.port()}});
              },
          .inPhase = [](ServiceSim&, const StallingPeer& peer, TestProcess&) { return peer.talking() >= 1; },
      },
      {
          .phase = "WebSocket opening: the upgrade is never answered",
          .arrange =
              [](ServiceSim& sim, RunStopTest&, const SimDevice&, const StallingPeer&) {
                sim.directSsh(false);
                sim.scriptWebSocket({.hang = true});
              },
          .inPhase = [](ServiceSim& sim, const StallingPeer&,
                        TestProcess&) { return !sim.requests("/connector-tunnel").empty(); },
      },
      {
          .phase = "back-off wait: the tunnel server refuses",
          .arrange = [](ServiceSim& sim, RunStopTest&, const SimDevice&,
                        const StallingPeer&) { sim.sshdStop(); },
          .inPhase = [](ServiceSim&, const StallingPeer&,
                        TestProcess& p) { return p.stdoutText().find("后自动重试……") != std::string::npos; },
      },
  };

  SimDevice device = pairSaved();
  const std::string savedState = readFile(dir_ + "/state.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Every phase starts from the paired device and a service in its normal state.
    std::ofstream(dir_ + "/state.json", std::ios::trunc) << savedState;
    sim_.clearScripts();
    sim_.clearRequests();
    sim_.directSsh(true);
    sim_.sshdStart();
    sim_.setTunnel(device.deviceId, device.tunnel);

    StallingPeer peer(c.peer);
    c.arrange(sim_, *this, device, peer);
    auto connector = std::make_unique<TestProcess>(connectorSpec(c.args, "connector"));
    ASSERT_TRUE(eventually([&] { return c.inPhase(sim_, peer, *connector); }, seconds(30)))
        << connector->stdoutText() << connector->stderrText();
    EXPECT_TRUE(connector->running());
    const int failuresBefore = countOf(connector->stdoutText(), "连接中断");

    const auto signalled = Clock::now();
    connector->sendSignal(SIGINT);
    auto status = connector->waitFor(seconds(30));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    std::cout << "[ stop     ] " << c.phase << ": " << took.count() << " ms\n";

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << connector->stderrText();
    EXPECT_LE(took, kStopLimit);
    // A run ended by its stop reports no failure of the step it abandoned.
    EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), failuresBefore) << connector->stdoutText();
    EXPECT_EQ(countOf(connector->stdoutText(), "连接成功"), 0) << connector->stdoutText();
  }
}

}  // namespace
}  // namespace halvane::test
