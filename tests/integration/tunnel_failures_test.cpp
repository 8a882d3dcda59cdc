// How sessions fail and come back: another host key, a taken reverse port, a server that
// restarts, a blocked or silent SSH port, a device the service no longer knows.
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/format.h"
#include "core/keys.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::vector<std::string> failureLines(const std::string& out) {
  std::vector<std::string> found;
  for (auto& l : lines(out)) {
    if (l.rfind("连接中断：", 0) == 0) found.push_back(l);
  }
  return found;
}

TEST_F(TunnelTest, ServerWithAnotherHostKeyIsRefusedBeforeAnyForward) {
  SimDevice device = pairSaved();
  auto other = generateSigner("impostor");
  ASSERT_TRUE(other.ok());
  // The service now names a key that the tunnel server does not hold: the refresh saves
  // it, and both ways reach a server that presents the old one.
  sim_.setTunnel(device.deviceId, {{"hostPublicKey", authorizedKey(other->signer)}});

  auto connector = runSaved();
  ASSERT_TRUE(connector->waitForOutput("后自动重试……", seconds(30))) << connector->stderrText();
  auto failures = failureLines(connector->stdoutText());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front(),
            "连接中断：SSH 直连 SSH 握手失败：Halvane SSH 主机密钥不匹配，已阻止连接；"
            "HTTPS 443 隧道 SSH 握手失败：Halvane SSH 主机密钥不匹配，已阻止连接；2s 后自动重试……");
  EXPECT_EQ(countOf(connector->stdoutText(), "连接成功"), 0);
  // Nothing of the device was offered to the impostor: no authentication, no forward.
  EXPECT_EQ(sim_.sshdLog().find("Accepted publickey"), std::string::npos) << sim_.sshdLog();
  EXPECT_FALSE(waitForTcpPort(device.remotePort(), milliseconds(200)));
}

TEST_F(TunnelTest, ForwardRefusedWhileTheReversePortIsTakenThenConnects) {
  SimDevice device = pairSaved();
  // Something else holds the device's port on the tunnel server's loopback interface.
  auto squatter = listenOnLoopback(device.remotePort());

  auto connector = runSaved();
  ASSERT_TRUE(connector->waitForOutput("后自动重试……", seconds(30))) << connector->stderrText();
  EXPECT_EQ(failureLines(connector->stdoutText()).front(),
            format("连接中断：无法建立反向端口 127.0.0.1:%d：服务器拒绝了端口转发请求；2s 后自动重试……",
                   device.remotePort()));
  EXPECT_EQ(countOf(connector->stdoutText(), "连接成功"), 0);

  // Once the port is free, the next attempt serves.
  squatter.fd.reset();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(15))) << connector->stdoutText();
  CommandResult r = sim_.sshCommand(device, "echo back");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "back\n");
}

TEST_F(TunnelTest, ServerRestartGivesTheRetryLineAndTheConnectorComesBack) {
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  SimDevice device = onlyDevice();

  sim_.sshdStop();
  ASSERT_TRUE(waitForCount(*connector, "后自动重试……", 1, seconds(10))) << connector->stdoutText();
  auto first = failureLines(connector->stdoutText()).front();
  EXPECT_EQ(first.rfind("连接中断：", 0), 0u);
  EXPECT_NE(first.find("；2s 后自动重试……"), std::string::npos) << first;
  EXPECT_NE(connector->stderrText().find("隧道已断开："), std::string::npos);

  sim_.sshdStart();
  ASSERT_TRUE(waitForCount(*connector, "连接成功", 2, seconds(20))) << connector->stdoutText();
  CommandResult r = sim_.sshCommand(device, "echo again");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "again\n");
  // The waits grew and were printed in their form.
  for (const auto& l : failureLines(connector->stdoutText())) {
    EXPECT_TRUE(l.ends_with("；2s 后自动重试……") || l.ends_with("；4s 后自动重试……") ||
                l.ends_with("；8s 后自动重试……"))
        << l;
  }
}

TEST_F(TunnelTest, BlockedSshPortFallsThroughToTheWebSocketWithoutAFailure) {
  sim_.directSsh(false);
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(30))) << connector->stderrText();
  EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), 0);
  bool viaWebSocket = false;
  const auto conns = sim_.connections();
  for (const auto& c : conns) viaWebSocket |= c.at("kind") == "websocket" && c.at("open") == true;
  EXPECT_TRUE(viaWebSocket) << conns.dump();
  CommandResult r = sim_.sshCommand(onlyDevice(), "echo via websocket");
  EXPECT_EQ(r.out, "via websocket\n") << r.err;
}

TEST_F(TunnelTest, SilentSshPortIsCutOffByTheHandshakeLimit) {
  // The SSH port accepts and never answers; the handshake gives up after 12 s and the
  // WebSocket way serves, so the user sees no failure.
  sim_.directSshMode("hang");
  auto start = Clock::now();
  auto connector = pairAndRun();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(40))) << connector->stderrText();
  auto took = Clock::now() - start;
  EXPECT_GE(took, seconds(12));
  EXPECT_LT(took, seconds(25));
  EXPECT_EQ(countOf(connector->stdoutText(), "连接中断"), 0);
}

TEST_F(TunnelTest, DeviceRemovedAtTheServiceEndsTheRunWithStatusOne) {
  SimDevice device = pairSaved();
  sim_.removeDevice(device.deviceId);
  auto connector = runSaved();
  auto status = connector->waitFor(seconds(40));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto err = connector->stderrText();
  EXPECT_NE(err.find("连接器运行失败："), std::string::npos) << err;
  // Nothing of the run started: no run lines on standard output.
  EXPECT_EQ(countOf(connector->stdoutText(), "正在连接 Halvane"), 0) << connector->stdoutText();
}

TEST_F(TunnelTest, LanGatewayEndsWhenTheAuthorizationIsGoneBeforeItStarts) {
  // The refresh before the gateway starts finds the device removed: the process ends
  // there, before any gateway port is opened or the run begins.
  SimDevice device = pairSaved();
  sim_.removeDevice(device.deviceId);
  CommandResult r =
      runCommand(connectorSpec({"--lan-gateway", "--gateway-code", "ABCDEF"}, "gateway"), seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("连接器授权已失效："), std::string::npos) << r.err;
  EXPECT_EQ(countOf(r.out, "正在连接 Halvane"), 0) << r.out;
  EXPECT_EQ(countOf(r.out, "手机内网网关已开启"), 0) << r.out;
}

}  // namespace
}  // namespace halvane::test
