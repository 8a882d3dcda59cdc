// A computer with no way out pairs and connects through a connector serving as gateway:
// found by discovery or typed, through a gateway that restarts, and on a LAN full of
// peers that hold connections open without proving anything.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway_lan.h"

namespace halvane::test {
namespace {

class GatewayClientTest : public GatewayTest {
 protected:
  // Pairs the client computer through the gateway and keeps it running (persistent).
  std::unique_ptr<TestProcess> pairThroughGateway(const std::string& dir, const std::string& name,
                                                  const std::string& viaPhone) {
    std::string code = lan().sim->issueCode();
    return std::make_unique<TestProcess>(lan().net.inside(
        kClientHost, lan().connector(dir,
                                     {"--via-phone", viaPhone, "--phone-code", kGatewayCodeTyped, "--code",
                                      code, "--device-name", name, "--persistent"},
                                     "client")));
  }

  SimDevice deviceNamed(const std::string& name) {
    for (const SimDevice& d : lan().sim->devices()) {
      if (d.deviceName == name) return d;
    }
    throw std::runtime_error("no device " + name + " at the service");
  }

  // The service runs a command on the client computer through its tunnel: through the
  // gateway's relay, since the client has no other way out.
  void expectCommandRuns(const std::string& deviceName) {
    SimDevice d = deviceNamed(deviceName);
    CommandResult r =
        lan().sim->sshCommand(d, "echo \"from $(hostname)\"; cat; exit 7", std::string("piped in\n"));
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out.rfind("from ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("piped in\n"), std::string::npos) << r.out;
  }

  nlohmann::json savedRelay(const std::string& dir) {
    return nlohmann::json::parse(readFile(dir + "/state.json")).value("relay", nlohmann::json());
  }
};

TEST_F(GatewayClientTest, FoundByDiscoveryPairsAndConnectsThroughTheRelay) {
  const std::string dir = lan().root.file("client-auto");
  auto client = pairThroughGateway(dir, "内网电脑甲", "auto");
  ASSERT_TRUE(client->waitForOutput("连接成功", 40s)) << client->stdoutText() << client->stderrText();

  EXPECT_EQ(savedRelay(dir), nlohmann::json({{"host", kGatewayAddress},
                                             {"apiPort", kAPIPort},
                                             {"tunnelPort", kTunnelPort},
                                             {"code", kGatewayCode},
                                             {"name", lan().gatewayDevice.deviceName}}));
  // The pairing reached the service through the gateway, naming it.
  auto redeem = lan().sim->requests("/redeem");
  ASSERT_EQ(redeem.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(redeem[0].body).value("gatewayDeviceId", ""), lan().gatewayDevice.deviceId);
  expectCommandRuns("内网电脑甲");
  EXPECT_EQ(client->terminate(), 0);
}

TEST_F(GatewayClientTest, TypedAddressReconnectsThroughARestartedGateway) {
  const std::string dir = lan().root.file("client-typed");
  auto client = pairThroughGateway(dir, "内网电脑乙", kGatewayAddress);
  ASSERT_TRUE(client->waitForOutput("连接成功", 40s)) << client->stdoutText() << client->stderrText();
  EXPECT_EQ(savedRelay(dir), nlohmann::json({{"host", kGatewayAddress},
                                             {"apiPort", kAPIPort},
                                             {"tunnelPort", kTunnelPort},
                                             {"code", kGatewayCode}}));
  expectCommandRuns("内网电脑乙");

  // The gateway goes away and comes back: the client's run loop finds it again.
  lan().stopGateway();
  ASSERT_TRUE(client->waitForOutput("连接中断", 20s)) << client->stdoutText();
  lan().startGateway();
  ASSERT_TRUE(eventually([&] { return countOf(client->stdoutText(), "连接成功") >= 2; }, 40s))
      << client->stdoutText();
  expectCommandRuns("内网电脑乙");
  EXPECT_EQ(client->terminate(), 0);
}

TEST_F(GatewayClientTest, PairsAndConnectsWhileUnauthenticatedPeersHoldConnections) {
  const pid_t gw = lan().gateway->pid();
  const int threads = threadCount(gw);
  const int fds = fdCount(gw);

  std::vector<UniqueFd> held = lan().net.in(kClientHost, [] { return holdUnauthenticated(); });
  const std::string dir = lan().root.file("client-crowded");
  auto client = pairThroughGateway(dir, "内网电脑丙", kGatewayAddress);
  ASSERT_TRUE(client->waitForOutput("连接成功", 40s)) << client->stdoutText() << client->stderrText();
  expectCommandRuns("内网电脑丙");
  EXPECT_EQ(client->terminate(), 0);
  held.clear();

  // The peers are gone and so is the client: the gateway holds what it held before.
  EXPECT_TRUE(eventually([&] { return threadCount(gw) == threads && fdCount(gw) == fds; }, 15s))
      << "threads " << threadCount(gw) << " (was " << threads << "), descriptors " << fdCount(gw) << " (was "
      << fds << ")";
}

}  // namespace
}  // namespace halvane::test
