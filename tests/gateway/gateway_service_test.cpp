// The gateway connector's services as a LAN peer meets them: the API relay's answers, the
// tunnel relay's handshake, and the gateway mode's failures that leave the run going.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/run_context.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/envelope.h"
#include "gateway_lan.h"
#include "test_run.h"

namespace halvane::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string sealedCall(const nlohmann::json& call, const std::string& code = kGatewayCode) {
  auto env = gateway::sealGatewayPayload(code, call);
  if (!env) throw std::runtime_error(env.error().message());
  return gateway::encodeGatewayEnvelope(*env);
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Opens the sealed answer of a 200 response.
nlohmann::json openAnswer(const std::string& response) {
  auto env = gateway::decodeGatewayEnvelope(bodyOf(response));
  if (!env) throw std::runtime_error("not an envelope: " + response);
  auto payload = gateway::openGatewayPayload(kGatewayCode, env->Nonce, env->Data);
  if (!payload) throw std::runtime_error(payload.error().message());
  return *payload;
}

TEST_F(GatewayTest, APIRelayAnswersExactly) {
  const SimDevice& gw = lan().gatewayDevice;
  nlohmann::json refresh{{"method", "POST"},
                         {"path", "/tunnel"},
                         {"body", {{"deviceId", gw.deviceId}, {"managementToken", gw.managementToken}}}};
  struct Case {
    const char* name;
    std::string request;
    ScriptedReply script;  // operation "tunnel", when status != 0
    std::string wantStatus;
    std::string wantBody;  // exact, for the gateway's own answers
  } cases[] = {
      {"GET without body",
       "GET /rpc HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n",
       {.status = 0},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"unknown path",
       httpPost("/rpc/x", sealedCall(refresh)),
       {.status = 0},
       "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"not JSON", httpPost("/rpc", "hello"), {.status = 0}, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {"sealed under another code",
       httpPost("/rpc", sealedCall(refresh, "HVGATE43")),
       {.status = 0},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"operation not permitted",
       httpPost("/rpc", sealedCall({{"method", "GET"}, {"path", "/tunnel"}})),
       {.status = 0},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {"pairing without body",
       httpPost("/rpc", sealedCall({{"method", "POST"}, {"path", "/redeem"}})),
       {.status = 0},
       "HTTP/1.1 400 Bad Request",
       "bad request\n"},
      // The body ends before its announced length and the client goes: unreadable.
      {"body cut short",
       "POST /rpc HTTP/1.1\r\nHost: g\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789",
       {.status = 0},
       "HTTP/1.1 400 Bad Request",
       "bad request\n"},
      {"header beyond the limit",
       "POST /rpc HTTP/1.1\r\nHost: g\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n",
       {.status = 0},
       "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n"},
      {"service answers HTML",
       httpPost("/rpc", sealedCall(refresh)),
       {.status = 502, .body = "<html>bad gateway</html>", .contentType = "text/html"},
       "HTTP/1.1 500 Internal",
       "gateway error\n"},
      {"service answers 204 without body",
       httpPost("/rpc", sealedCall(refresh)),
       {.status = 204, .body = ""},
       "HTTP/1.1 200 OK",
       ""},
      {"service answers normally",
       httpPost("/rpc", sealedCall(refresh)),
       {.status = 0},
       "HTTP/1.1 200 OK",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lan().sim->clearScripts();
    lan().sim->clearRequests();
    if (c.script.status != 0) lan().sim->script("tunnel", c.script);
    std::string got;
    bool cut = std::string(c.name) == "body cut short";
    lan().net.in(kClientHost, [&] { got = rawHttp(kGatewayAddress, kAPIPort, c.request, cut); });
    ASSERT_EQ(got.rfind(c.wantStatus, 0), 0u) << got;
    // Every answer of "/rpc" says so; the not-found answer is the server's own.
    bool rpc = c.wantStatus != "HTTP/1.1 404 Not Found" && c.wantStatus.find(" 431 ") == std::string::npos;
    EXPECT_EQ(got.find("Cache-Control: no-store\r\n") != std::string::npos, rpc) << got;
    if (c.wantStatus != "HTTP/1.1 200 OK") {
      EXPECT_EQ(bodyOf(got), c.wantBody);
      EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
      if (c.script.status == 0) {
        EXPECT_TRUE(lan().sim->requests().empty()) << "nothing reaches the service";
      }
      continue;
    }
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
    EXPECT_EQ(bodyOf(got).back(), '\n');
    nlohmann::json answer = openAnswer(got);
    if (c.script.status == 204) {
      EXPECT_EQ(answer, nlohmann::json({{"status", 204}}));
    } else {
      EXPECT_EQ(answer["status"], 200);
      EXPECT_EQ(answer["body"]["tunnel"]["port"], lan().sim->info().sshdPort) << answer.dump();
    }
  }
}

TEST_F(GatewayTest, RelayedPairingCarriesTheGatewaysIdentity) {
  const SimDevice& gw = lan().gatewayDevice;
  // The service's answer to a pairing (201) must come back sealed inside a 200.
  lan().sim->script("redeem", {.status = 201, .body = R"({"deviceId":"dev-x"})"});
  nlohmann::json body{
      {"code", "ANY"}, {"deviceName", "client"}, {"gatewayName", "spoofed"}, {"GatewayDeviceID", "spoofed"}};
  std::string got;
  lan().net.in(kClientHost, [&] {
    got = rawHttp(kGatewayAddress, kAPIPort,
                  httpPost("/rpc", sealedCall({{"method", "POST"}, {"path", "/redeem"}, {"body", body}})));
  });
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_EQ(openAnswer(got), nlohmann::json({{"status", 201}, {"body", {{"deviceId", "dev-x"}}}}));

  auto seen = lan().sim->requests("/redeem");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/pellum/api/connectors/redeem");
  auto sent = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(sent, nlohmann::json({{"code", "ANY"},
                                  {"deviceName", "client"},
                                  {"gatewayDeviceId", gw.deviceId},
                                  {"gatewayManagementToken", gw.managementToken},
                                  {"gatewayName", gw.deviceName}}))
      << seen[0].body;
}

TEST_F(GatewayTest, CallsAtTheServiceAreAnsweredWhenTheGatewayStops) {
  const SimDevice& gw = lan().gatewayDevice;
  lan().sim->script("tunnel", {.passThrough = true, .delay = 2s});
  nlohmann::json refresh{{"method", "POST"},
                         {"path", "/tunnel"},
                         {"body", {{"deviceId", gw.deviceId}, {"managementToken", gw.managementToken}}}};
  std::string got;
  std::thread call([&] {
    lan().net.in(kClientHost,
                 [&] { got = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", sealedCall(refresh))); });
  });
  ASSERT_TRUE(eventually([&] { return !lan().sim->requests("/tunnel").empty(); }, 5s));
  lan().gateway->sendSignal(SIGTERM);
  call.join();
  // The shutdown let the call finish: its answer came, then the process ended normally.
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(openAnswer(got)["status"], 200);
  EXPECT_EQ(lan().gateway->waitFor(10s), 0);
  // New connections are refused by then.
  lan().net.in(kClientHost, [&] { EXPECT_FALSE(tcpConnect(kGatewayAddress, kAPIPort)); });
}

// A call whose envelope was recorded on the LAN and sent again is refused like a wrong code:
// the service sees the call once.
TEST_F(GatewayTest, AnEnvelopeOpensOnce) {
  const SimDevice& gw = lan().gatewayDevice;
  const std::string recorded = httpPost(
      "/rpc", sealedCall({{"method", "POST"},
                          {"path", "/tunnel"},
                          {"body", {{"deviceId", gw.deviceId}, {"managementToken", gw.managementToken}}}}));
  std::string first, again;
  lan().net.in(kClientHost, [&] {
    first = rawHttp(kGatewayAddress, kAPIPort, recorded);
    again = rawHttp(kGatewayAddress, kAPIPort, recorded);
  });
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
  EXPECT_EQ(again.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << again;
  EXPECT_EQ(bodyOf(again), "unauthorized\n");
  EXPECT_EQ(lan().sim->requests("/tunnel").size(), 1u);
}

// Bodies cross the gateway as their senders wrote them: member order and every digit kept,
// both the client's call and the service's answer.
TEST_F(GatewayTest, BodiesCrossTheRelayUnchanged) {
  const SimDevice& gw = lan().gatewayDevice;
  const std::string callBody = R"({ "managementToken": ")" + gw.managementToken + R"(", "deviceId": ")" +
                               gw.deviceId + R"(", "n": 123456789012345678901234567890, "s": "a<b" })";
  lan().sim->script("workspaces",
                    {.status = 201, .body = R"({"z": 1, "a": 1.50, "big": 98765432109876543210})"});
  auto env = gateway::sealGatewayText(kGatewayCode,
                                      R"({"method":"POST","path":"/workspaces","body":)" + callBody + "}");
  ASSERT_TRUE(env.ok());
  std::string got;
  lan().net.in(kClientHost, [&] {
    got = rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", gateway::encodeGatewayEnvelope(*env)));
  });
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  auto seen = lan().sim->requests("/workspaces");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, callBody);

  auto answer = gateway::decodeGatewayEnvelope(bodyOf(got));
  ASSERT_TRUE(answer.ok());
  auto text = gateway::openGatewayText(kGatewayCode, answer->Nonce, answer->Data);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"status":201,"body":{"z":1,"a":1.50,"big":98765432109876543210}})");
}

// A body beyond the limit is what a body cut at the limit would be: an envelope that does not
// open. The client gets that answer even when it writes its whole request before reading.
TEST_F(GatewayTest, AnOversizeBodyIsAnsweredUnauthorized) {
  const std::string big(300000, 'x');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length", httpPost("/rpc", big)},
      {"chunked", "POST /rpc HTTP/1.1\r\nHost: g\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string("493e0\r\n") + big + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    lan().net.in(kClientHost, [&] {
      UniqueFd fd = tcpConnect(kGatewayAddress, kAPIPort);
      ASSERT_TRUE(fd);
      // Blocking: the whole request leaves before a byte of the answer is read.
      size_t sent = 0;
      while (sent < c.request.size()) {
        ssize_t n = ::send(fd.get(), c.request.data() + sent, c.request.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<size_t>(n);
      }
      got = readToEnd(fd.get());
    });
    ASSERT_EQ(got.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << got;
    EXPECT_NE(got.find("Cache-Control: no-store\r\n"), std::string::npos) << got;
    EXPECT_EQ(bodyOf(got), "unauthorized\n");
  }
  EXPECT_TRUE(lan().sim->requests().empty());
}

// HEAD gets the header of the answer and no content, so the next answer on the same
// connection starts where the client expects it.
TEST_F(GatewayTest, AnswersToHeadCarryNoContent) {
  std::string got;
  lan().net.in(kClientHost, [&] {
    got = rawHttp(
        kGatewayAddress, kAPIPort,
        "HEAD /rpc HTTP/1.1\r\nHost: g\r\n\r\nGET /rpc HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n");
  });
  auto firstEnd = got.find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << got;
  EXPECT_NE(got.substr(0, firstEnd).find("Content-Length: 13"), std::string::npos) << got;
  const std::string second = got.substr(firstEnd + 4);
  EXPECT_EQ(second.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << got;
  EXPECT_EQ(bodyOf(second), "unauthorized\n");
}

// The forwarded call belongs to the client's request: a client that goes away takes it with
// it, instead of leaving the gateway waiting at the service for the full upstream limit.
TEST_F(GatewayTest, AClientThatLeavesCancelsItsCall) {
  const SimDevice& gw = lan().gatewayDevice;
  const pid_t pid = lan().gateway->pid();
  const int threads = threadCount(pid);
  lan().sim->script("tunnel", {.hang = true});
  const std::string call = httpPost(
      "/rpc", sealedCall({{"method", "POST"},
                          {"path", "/tunnel"},
                          {"body", {{"deviceId", gw.deviceId}, {"managementToken", gw.managementToken}}}}));
  UniqueFd client = lan().net.in(kClientHost, [&] {
    UniqueFd fd = tcpConnect(kGatewayAddress, kAPIPort);
    if (fd) ::send(fd.get(), call.data(), call.size(), MSG_NOSIGNAL);
    return fd;
  });
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return !lan().sim->requests("/tunnel").empty(); }, 5s));
  EXPECT_GT(threadCount(pid), threads);  // the call waiting at the service
  client.reset();                        // the client goes away
  auto left = Clock::now();
  EXPECT_TRUE(eventually([&] { return threadCount(pid) == threads; }, 5s))
      << "the call still waits at the service: threads " << threadCount(pid) << ", was " << threads;
  EXPECT_LT(Clock::now() - left, 3s);
  lan().sim->clearScripts();
}

TEST_F(GatewayTest, RelayHandshakeRefusesWrongCodesAndStalledPeers) {
  test::TestRun ctx;
  lan().net.in(kClientHost, [&] {
    auto wrong =
        gateway::dialTunnelRelay(ctx, relayConfig{kGatewayAddress, kAPIPort, kTunnelPort, "HVGATE43", ""});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "手机网关认证失败");

    // The right code reaches the tunnel server: its SSH identification comes through.
    auto right = gateway::dialTunnelRelay(
        ctx, relayConfig{kGatewayAddress, kAPIPort, kTunnelPort, kGatewayCodeTyped, ""});
    ASSERT_TRUE(right.ok()) << right.error().message();
    std::string banner = readToEnd(right->get(), 2s);
    EXPECT_EQ(banner.rfind("SSH-2.0-", 0), 0u) << banner;
  });

  // Ten bytes of a nonce, then silence: cut 8 seconds after the accept.
  lan().net.in(kClientHost, [&] {
    UniqueFd peer = tcpConnect(kGatewayAddress, kTunnelPort);
    ASSERT_TRUE(peer);
    auto start = Clock::now();
    ASSERT_EQ(::send(peer.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    std::string got = readToEnd(peer.get(), 15s);
    auto took = Clock::now() - start;
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 7500ms);
    EXPECT_LT(took, 9500ms);
  });
}

TEST_F(GatewayTest, GatewayFailuresLeaveTheConnectorRunning) {
  struct Case {
    const char* name;
    const char* code;
    const char* wantFailure;
  } cases[] = {
      // The first gateway holds every port of the protocol.
      {"second gateway on the same host", "HVGATE42", "Address already in use"},
      {"five-character code", "ab-cde", "局域网网关配对码至少需要 6 位"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = lan().root.file(std::string("other-") + c.code);
    lan().pairDirect(dir, std::string("第二台-") + c.code);
    auto second = lan().runGateway(dir, c.code, "second-gateway");
    ASSERT_TRUE(second->waitForOutput("连接成功", 30s)) << second->stdoutText() << second->stderrText();
    ASSERT_TRUE(second->waitForOutput("手机内网网关失败：", 5s)) << second->stdoutText();
    std::this_thread::sleep_for(1s);  // a second report would come at once
    std::string out = second->stdoutText();
    EXPECT_EQ(countOf(out, "手机内网网关失败："), 1) << out;
    EXPECT_NE(out.find(c.wantFailure), std::string::npos) << out;
    EXPECT_TRUE(second->running());
    EXPECT_EQ(second->terminate(), 0);
  }
  // The first gateway never noticed.
  EXPECT_TRUE(lan().gateway->running());
  EXPECT_EQ(countOf(lan().gateway->stdoutText(), "手机内网网关失败"), 0);
}

TEST_F(GatewayTest, GatewayModeWithoutCodeEndsAfterTheRefresh) {
  std::string dir = lan().root.file("no-code");
  lan().pairDirect(dir, "无码网关");
  lan().sim->clearRequests();
  CommandResult r =
      runCommand(lan().connector(dir, {"--api", lan().sim->apiUrl(), "--lan-gateway"}, "no-code"), 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("启用手机网关时必须提供 --gateway-code。"), std::string::npos) << r.err;
  EXPECT_EQ(lan().sim->requests("/tunnel").size(), 1u);
}

}  // namespace
}  // namespace halvane::test
