// The service simulator itself, driven the way the connector will drive it: pairing
// over HTTPS, the WebSocket endpoint's refusal, and what a device's tunnel key may do at
// the tunnel sshd.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "executor_test_support.h"
#include "service_sim.h"
#include "tinyproxy.h"

namespace halvane::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so each one starts with its own simulator,
// scratch folder and key pair. That is why the tests can take devices().at(0) as the device they
// have just redeemed.
class ServiceSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeKeyPair(dir_.file("tunnel_key"));
    std::string pub = readFile(dir_.file("tunnel_key.pub"));
    // The inner find gives the first space and the outer one the second, so "TYPE KEY note" is cut
    // at index 8 to "TYPE KEY". Without a second space the whole text stays, a final line end
    // included, which pairingBody would then put raw into its JSON.
    tunnelPublicKey_ = pub.substr(0, pub.find(' ', pub.find(' ') + 1));  // without the comment
  }

  // Returns the reply unchecked, so that tests can also look at refusals; callers must check the
  // status themselves.
  HttpReply redeem(const std::string& body) {
    return httpExchange("POST", sim_.apiUrl() + "/redeem", body, {"Content-Type: application/json"},
                        sim_.info().caFile);
  }

  // The values are spliced in without JSON escaping, so the code, user name and key must hold no
  // quotes, backslashes or line ends. The one generated key serves as both tunnel key and host
  // key.
  std::string pairingBody(const std::string& code) {
    return R"({"code":")" + code + R"(","deviceName":"Test Mac","username":")" + sim_.info().user +
           R"(","platform":"darwin","machineId":"0123456789abcdef0123456789abcdef","persistent":false,)" +
           R"("tunnelPublicKey":")" + tunnelPublicKey_ + R"(","hostPublicKey":")" + tunnelPublicKey_ +
           R"("})";
  }

  // ssh as the device's tunnel client: the device's key, straight to the tunnel sshd.
  ProcessSpec tunnelSsh(std::vector<std::string> extra, const std::string& command = {}) {
    ProcessSpec launch;
    // BatchMode makes ssh fail where it would otherwise wait for a prompt, and IdentitiesOnly
    // keeps an agent's other keys from being offered. ExitOnForwardFailure turns a refused -R into
    // an exit; with -N alone ssh would stay connected.
    launch.argv = {"/usr/bin/ssh",
                   "-F",
                   "none",
                   "-p",
                   std::to_string(sim_.info().sshdPort),
                   "-i",
                   dir_.file("tunnel_key"),
                   "-o",
                   "IdentitiesOnly=yes",
                   "-o",
                   "BatchMode=yes",
                   "-o",
                   "StrictHostKeyChecking=no",
                   "-o",
                   "UserKnownHostsFile=/dev/null",
                   "-o",
                   "LogLevel=ERROR",
                   "-o",
                   "ExitOnForwardFailure=yes"};
    // Options have to come before the destination, because ssh takes what follows the destination
    // as the remote command.
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.argv.push_back(sim_.info().user + "@127.0.0.1");
    if (!command.empty()) launch.argv.push_back(command);
    launch.name = "tunnel-ssh";
    return launch;
  }

  TempDir dir_;
  ServiceSim sim_;
  std::string tunnelPublicKey_;
};

TEST_F(ServiceSimulatorTest, RedeemConsumesTheCodeAndRepliesWithTheDevice) {
  const std::string code = sim_.issueCode();
  const std::string body = pairingBody(code);

  HttpReply first = redeem(body);
  ASSERT_EQ(first.status, 201) << first.error << first.body;
  json reply = json::parse(first.body);
  // ordered_json keeps the order of the parsed text, so this comparison checks the order of the
  // fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "deviceName", "accessPublicKey", "persistent",
                                            "managementToken", "tunnel"}));
  EXPECT_EQ(reply["deviceName"], "Test Mac");
  EXPECT_EQ(reply["accessPublicKey"], sim_.info().accessPublicKey);
  EXPECT_EQ(reply["persistent"], false);
  EXPECT_FALSE(reply["managementToken"].get<std::string>().empty());
  const json& tunnel = reply["tunnel"];
  EXPECT_EQ(tunnel["host"], "127.0.0.1");
  EXPECT_EQ(tunnel["port"], sim_.info().sshdPort);
  EXPECT_EQ(tunnel["username"], sim_.info().user);
  EXPECT_GT(tunnel["remotePort"].get<int>(), 0);
  EXPECT_EQ(tunnel["hostPublicKey"], sim_.info().sshdHostPublicKey);

  // The identical body is sent again, so the spent code is the only thing that can make the answer
  // differ.
  HttpReply second = redeem(body);
  EXPECT_EQ(second.status, 400);
  EXPECT_FALSE(json::parse(second.body).at("error").get<std::string>().empty()) << second.body;

  // Both attempts are recorded, the refused one too, yet only one device exists afterwards.
  auto received = sim_.requests("/redeem");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  ASSERT_EQ(sim_.devices().size(), 1u);
}

TEST_F(ServiceSimulatorTest, TinyproxyCarriesConnectToAllowedPortsOnly) {
  Tinyproxy proxy({sim_.info().apiPort});
  HttpReply through = httpExchange("POST", sim_.apiUrl() + "/redeem", pairingBody(sim_.issueCode()),
                                   {"Content-Type: application/json"}, sim_.info().caFile, 15s, proxy.url());
  EXPECT_EQ(through.status, 201) << through.error;
  EXPECT_EQ(proxy.connectCount(sim_.info().apiPort), 1);

  const std::string control = sim_.info().controlUrl;
  HttpReply refused =
      httpExchange("GET", "https" + control.substr(4) + "/info", {}, {}, {}, 15s, proxy.url());
  EXPECT_EQ(refused.status, 0);  // the CONNECT itself was refused
  // The count includes refused CONNECTs; 1 shows that the request got as far as the proxy and did
  // not fail earlier.
  EXPECT_EQ(proxy.connectCount(std::stoi(control.substr(control.rfind(':') + 1))), 1) << proxy.log();
}

TEST_F(ServiceSimulatorTest, WebSocketUpgradeWithWrongCredentialsIsRefusedWithText) {
  ASSERT_EQ(redeem(pairingBody(sim_.issueCode())).status, 201);
  const std::string deviceId = sim_.devices().at(0).deviceId;
  std::string url = sim_.info().tunnelUrl;
  // Swaps the three characters of "wss" for "https", so that a plain HTTP client can send the
  // upgrade request and read the refusal as an ordinary reply.
  HttpReply reply =
      httpExchange("GET", url.replace(0, 3, "https"), {},
                   {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "X-Pellum-Connector-Device: " + deviceId,
                    "X-Pellum-Connector-Token: wrong"},
                   sim_.info().caFile);
  EXPECT_EQ(reply.status, 401) << reply.error;
  EXPECT_NE(reply.body.find_first_not_of(" \t\r\n"), std::string::npos);
}

TEST_F(ServiceSimulatorTest, TunnelKeyMayListenOnItsOwnPortButNotRunCommands) {
  ASSERT_EQ(redeem(pairingBody(sim_.issueCode())).status, 201);
  const int remotePort = sim_.devices().at(0).remotePort();
  // Nothing has to listen here: ssh dials the target only when a connection arrives at the remote
  // port.
  const std::string target = "127.0.0.1:" + std::to_string(freeLoopbackPort());

  {
    TestProcess forward(tunnelSsh({"-N", "-R", "127.0.0.1:" + std::to_string(remotePort) + ":" + target}));
    EXPECT_TRUE(waitForTcpPort(remotePort, 10s)) << sim_.sshdLog();
  }

  // The neighbouring port is not the device's own, so the server refuses the forward and ssh exits
  // with 255, its status for its own errors.
  CommandResult otherPort =
      runCommand(tunnelSsh({"-N", "-R", "127.0.0.1:" + std::to_string(remotePort + 1) + ":" + target}), 15s);
  EXPECT_EQ(otherPort.status, 255) << otherPort.err;

  const std::string marker = dir_.file("marker");
  CommandResult command = runCommand(tunnelSsh({}, "touch " + marker), 15s);
  EXPECT_NE(command.status, 0);
  // A non-zero status alone could come from a command that ran and failed; the absent file shows
  // that it never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The WebSocket path reaches sshd while direct SSH is refused, and carries the SSH stream
// intact even when it is cut into tiny messages with empty ones between them.
TEST_F(ServiceSimulatorTest, WebSocketCarriesTheTunnelWhenDirectSshIsRefused) {
  ASSERT_EQ(redeem(pairingBody(sim_.issueCode())).status, 201);
  const SimDevice device = sim_.devices().at(0);
  // Comes after pairing and before the tunnel starts, so the WebSocket is the only way left to
  // sshd.
  sim_.directSsh(false);
  WebSocketScript tiny;
  tiny.chunkSizes = {3, 5};
  tiny.emptyMessages = true;
  sim_.scriptWebSocket(tiny);

  // ssh hands this string to a shell and speaks its protocol over the command's standard input and
  // output instead of dialling the port itself.
  const std::string proxy = std::string("/usr/bin/python3 ") + HALVANE_SOURCE_DIR +
                            "/tools/service-sim/ws-proxy-command --url=" + sim_.info().tunnelUrl +
                            " --device=" + device.deviceId + " --token=" + device.managementToken +
                            " --ca=" + sim_.info().caFile;
  const std::string forward =
      "127.0.0.1:" + std::to_string(device.remotePort()) + ":127.0.0.1:" + std::to_string(freeLoopbackPort());
  TestProcess ssh(tunnelSsh({"-o", "ProxyCommand=" + proxy, "-N", "-R", forward}));
  ASSERT_TRUE(waitForTcpPort(device.remotePort(), 15s)) << sim_.log();
  // The same key and options without the ProxyCommand fail, which shows that the open tunnel does
  // not run over direct SSH.
  EXPECT_EQ(runCommand(tunnelSsh({"-N"})).status, 255);  // direct

  // A stopped server ends the tunnels it carried.
  sim_.sshdStop();
  EXPECT_TRUE(ssh.waitFor(10s).has_value());
  // A connection stays in this list after it closes, with "open" turned to false.
  json connections = sim_.connections();
  ASSERT_FALSE(connections.empty());
  EXPECT_EQ(connections.at(0)["kind"], "websocket");
  EXPECT_EQ(connections.at(0)["open"], false);
}

}  // namespace
}  // namespace halvane::test
