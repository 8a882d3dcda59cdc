// The HTTPS WebSocket way end to end: the real connector with the simulator's direct SSH port
// refused, so every session reaches the tunnel sshd through the simulator's WebSocket endpoint,
// and the real ssh client running commands through the reverse port.
#include <signal.h>
#include <unistd.h>

#include "base/format.h"
#include "scripted_http_server.h"
#include "tinyproxy.h"
#include "tunnel_fixture.h"

namespace halvane::test {
namespace {

using std::chrono::seconds;

class WebSocketTunnelTest : public TunnelTest {
 protected:
  // The saved device's run, with no proxy unless the test asks for one.
  std::unique_ptr<TestProcess> run(const EnvOverrides& extra = {}, const std::string& name = "connector") {
    ProcessSpec launch = connectorSpec({}, name);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"})
      launch.env[v] = std::nullopt;
    for (const auto& [k, v] : extra) launch.env[k] = v;
    return std::make_unique<TestProcess>(std::move(launch));
  }

  std::string statePath() const { return dir_ + "/state.json"; }

  // The first "连接中断" line of the run's standard output.
  static std::string firstInterruption(TestProcess& p) {
    for (const auto& line : lines(p.stdoutText()))
      if (line.starts_with("连接中断：")) return line;
    return "";
  }

  static std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }

  int websocketConnections() {
    int n = 0;
    for (const auto& c : sim_.connections())
      if (c.at("kind") == "websocket") ++n;
    return n;
  }
};

TEST_F(WebSocketTunnelTest, WithSSHBlockedCommandsRunThroughTheWebSocketAndNothingIsSaved) {
  SimDevice device = pairSaved();
  const std::string stateBefore = readFile(statePath());
  sim_.directSsh(false);

  auto connector = run();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(60))) << connector->stdoutText();
  // The direct attempt failed first, but a later way succeeded: no failure is reported.
  for (const auto& line : lines(connector->stdoutText())) {
    EXPECT_EQ(line.find("失败"), std::string::npos) << line;
    EXPECT_EQ(line.find("中断"), std::string::npos) << line;
  }

  // The demo's command, and the cases that stress the stream: exit status, input, bulk both ways.
  const std::string bigInput(3'000'000, 'i');
  struct Case {
    std::string name, command;
    std::optional<std::string> input;
    int status;
    std::string out;
  } cases[] = {
      {"the demo's command", "echo hello from $(hostname); uname -s", std::nullopt, 0,
       "hello from " + hostName() + "\nLinux\n"},
      {"input and exit code", "cat; exit 3", std::string("one\ntwo\n"), 3, "one\ntwo\n"},
      {"large output", "head -c 4000000 /dev/zero | tr '\\0' o", std::nullopt, 0,
       std::string(4'000'000, 'o')},
      {"large input", "wc -c", bigInput, 0, "3000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = sim_.sshCommand(device, c.command, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
  }

  EXPECT_GE(websocketConnections(), 1);
  // The direct port was closed: nothing reached sshd that way.
  for (const auto& c : sim_.connections()) EXPECT_NE(c.at("kind"), "direct") << c.dump();

  connector->sendSignal(SIGINT);
  EXPECT_EQ(connector->waitFor(seconds(10)), std::optional<int>(0));
  EXPECT_EQ(readFile(statePath()), stateBefore);
}

TEST_F(WebSocketTunnelTest, TinyMessagesWithEmptyOnesBetweenCarryTheSession) {
  SimDevice device = pairSaved();
  sim_.directSsh(false);
  WebSocketScript script;
  script.chunkSizes = {3, 5};
  script.emptyMessages = true;
  script.count = 100;
  sim_.scriptWebSocket(script);

  auto connector = run();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(60))) << connector->stdoutText();
  CommandResult r = sim_.sshCommand(device, "seq 1 2000 | tail -n 1; exit 7");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "2000\n");
}

TEST_F(WebSocketTunnelTest, WhenBothWaysFailTheLineNamesBothInOrder) {
  pairSaved();
  sim_.directSsh(false);
  auto reject = [](int status, std::string body) {
    WebSocketScript s;
    s.rejectStatus = status;
    s.rejectBody = std::move(body);
    return s;
  };
  auto ready = [](std::string type, std::string data) {
    WebSocketScript s;
    s.readyType = std::move(type);
    s.readyData = std::move(data);
    return s;
  };
  const std::vector<std::pair<WebSocketScript, std::string>> cases = {
      {reject(401, "device not allowed here\n"), "HTTPS 隧道建立失败（HTTP 401）：device not allowed here"},
      {reject(401, "   \n  "),
       "HTTPS 隧道建立失败（HTTP 401）：websocket: The WebSocket handshake was declined by the remote peer"},
      {ready("binary", "connected"), "HTTPS 隧道返回了意外的握手响应"},
      {ready("text", "connected\n"), "HTTPS 隧道返回了意外的握手响应"},
  };
  for (const auto& [script, wsError] : cases) {
    SCOPED_TRACE(wsError);
    sim_.clearScripts();
    WebSocketScript s = script;
    s.count = 100;
    sim_.scriptWebSocket(s);
    auto connector = run();
    ASSERT_TRUE(connector->waitForOutput("连接中断：", seconds(30))) << connector->stdoutText();
    std::string line = firstInterruption(*connector);
    // The direct way's own error first, then ours, joined by the full-width semicolon.
    EXPECT_TRUE(line.starts_with("连接中断：SSH 直连失败：")) << line;
    EXPECT_TRUE(line.ends_with("；HTTPS 443 隧道失败：" + wsError + "；2s 后自动重试……")) << line;
    EXPECT_EQ(countOf(line, "；"), 2) << line;
    connector->sendSignal(SIGINT);
    EXPECT_EQ(connector->waitFor(seconds(10)), std::optional<int>(0));
  }
}

// The opening carries the device's token in its headers: a redirect is an answer like any
// other refusal, never followed, neither to plain HTTP nor within the service's own origin.
TEST_F(WebSocketTunnelTest, ARedirectOfTheOpeningIsARefusalAndIsNotFollowed) {
  pairSaved();
  sim_.directSsh(false);
  ScriptedHttpServer plain([](int, const ReceivedRequest&) { return true; });
  const std::string sameOrigin =
      "https://127.0.0.1:" + std::to_string(sim_.info().apiPort) + "/pellum/connector-tunnel-moved";
  const std::pair<int, std::string> cases[] = {
      {307, plain.url("/pellum/connector-tunnel")},
      {308, plain.url("/pellum/connector-tunnel")},
      {302, sameOrigin},
      {301, "/pellum/connector-tunnel-moved"},
  };
  for (const auto& [status, location] : cases) {
    SCOPED_TRACE(format("%d to %s", status, location));
    sim_.clearScripts();
    WebSocketScript s;
    s.rejectStatus = status;
    s.rejectLocation = location;
    s.count = 100;
    sim_.scriptWebSocket(s);
    auto connector = run();
    ASSERT_TRUE(connector->waitForOutput("连接中断：", seconds(30))) << connector->stdoutText();
    EXPECT_NE(firstInterruption(*connector)
                  .find(format("；HTTPS 443 隧道失败：HTTPS 隧道建立失败（HTTP %d）：websocket: ", status)),
              std::string::npos)
        << firstInterruption(*connector);
    connector->sendSignal(SIGINT);
    EXPECT_EQ(connector->waitFor(seconds(10)), std::optional<int>(0));
  }
  EXPECT_EQ(plain.accepted(), 0);
  EXPECT_TRUE(sim_.requests("/connector-tunnel-moved").empty());
}

TEST_F(WebSocketTunnelTest, ATextMessageMidStreamEndsTheSessionWithItsMessage) {
  SimDevice device = pairSaved();
  sim_.directSsh(false);
  // Well after the handshake: the session is up when the text arrives inside a command's input
  // (the direction from the service to the connector).
  WebSocketScript script;
  script.textAfterBytes = 200'000;
  script.text = "maintenance";
  sim_.scriptWebSocket(script);

  auto connector = run();
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(60))) << connector->stdoutText();
  CommandResult r = sim_.sshCommand(device, "wc -c", std::string(1'000'000, 'x'), seconds(20));
  EXPECT_NE(r.status, std::optional<int>(0));

  ASSERT_TRUE(connector->waitForOutput("连接中断：", seconds(20))) << connector->stdoutText();
  EXPECT_NE(connector->stderrText().find("HTTPS 隧道收到非二进制 SSH 数据"), std::string::npos)
      << connector->stderrText();
  // The next session gets an ordinary endpoint again and carries commands.
  ASSERT_TRUE(waitForCount(*connector, "连接成功", 2, seconds(30))) << connector->stdoutText();
  CommandResult again = sim_.sshCommand(device, "echo back");
  EXPECT_EQ(again.status, std::optional<int>(0)) << again.err;
  EXPECT_EQ(again.out, "back\n");
}

TEST_F(WebSocketTunnelTest, GoesThroughAnHTTPConnectProxyOrAroundItWithNoProxy) {
  SimDevice device = pairSaved();
  sim_.directSsh(false);
  const int apiPort = sim_.info().apiPort;
  Tinyproxy proxy({apiPort});

  // ALL_PROXY too: the service's requests and the WebSocket read the variables alike.
  for (const char* variable : {"HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    sim_.clearRequests();
    const int before = proxy.connectCount(apiPort);
    auto connector = run({{variable, proxy.url()}}, "proxied");
    ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(60))) << connector->stdoutText();
    CommandResult r = sim_.sshCommand(device, "echo through the proxy");
    EXPECT_EQ(r.out, "through the proxy\n") << r.err;
    // Every HTTPS request the service saw (the endpoint refresh and the WebSocket upgrade) came
    // through the proxy.
    EXPECT_GE(sim_.requests("/connector-tunnel").size(), 1u);
    EXPECT_EQ(proxy.connectCount(apiPort) - before, static_cast<int>(sim_.requests().size())) << proxy.log();
    connector->sendSignal(SIGINT);
    EXPECT_EQ(connector->waitFor(seconds(10)), std::optional<int>(0));
  }

  const int before = proxy.connectCount(apiPort);
  auto connector = run({{"https_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}}, "around");
  ASSERT_TRUE(connector->waitForOutput("连接成功", seconds(60))) << connector->stdoutText();
  CommandResult r = sim_.sshCommand(device, "echo around the proxy");
  EXPECT_EQ(r.out, "around the proxy\n") << r.err;
  EXPECT_EQ(proxy.connectCount(apiPort), before) << proxy.log();
}

}  // namespace
}  // namespace halvane::test
