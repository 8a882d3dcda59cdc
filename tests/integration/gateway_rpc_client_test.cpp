// The sealed gateway transport against an in-test gateway on a loopback port: what it sends,
// and how each kind of answer comes back to the service client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/client/transport.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/rpc.h"
#include "scripted_http_server.h"
#include "service/http_client.h"
#include "test_process.h"

namespace halvane::gateway {
namespace {

using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::ScriptedHttpServer;

// Each test starts a ScriptedHttpServer whose handler plays the gateway, sends one or more service
// requests with call(), and checks the returned Result together with what the server recorded or
// counted. sealedReply() and openedRequest() do the gateway's half of the sealing, so expectations
// are written as plain JSON. This works because relayTo() gives the client the same code the
// helpers use; a different code has to be passed on purpose.
constexpr const char* kCode = "ABCDEF";

// The blank line that ends the head follows extra directly, so extra must be empty or whole header
// lines that each end in CRLF.
std::string httpReply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\n" + extra + "\r\n" + body;
}

// The HTTP status is 200 whatever the payload holds; the service's own status travels sealed
// inside it. The code is a parameter so that a case can seal with one the client does not have.
std::string sealedReply(const std::string& code, const nlohmann::json& payload) {
  return httpReply(200, encodeGatewayEnvelope(*sealGatewayPayload(code, payload)));
}

// ASSERT_EQ needs a function returning void and leaves only this helper, so after a short or
// failed write the handler still runs on to its return.
void writeAll(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// The RPC the in-test gateway received, opened with the code.
nlohmann::json openedRequest(const ReceivedRequest& req) {
  // An unreadable envelope and a payload that does not open both give JSON null, which differs
  // from the expected objects, so the comparison fails instead of the test crashing.
  auto env = decodeGatewayEnvelope(req.body);
  if (!env) return nullptr;
  auto opened = openGatewayPayload(kCode, env->Nonce, env->Data);
  return opened ? *opened : nullptr;
}

// The fields are filled by position, so this must follow the order in which relayConfig takes
// them.
relayConfig relayTo(int port) {
  return relayConfig{"127.0.0.1", port, 32147, kCode, ""};
}

// Passing the relay to connectorHTTPClient is what sends the exchange to the gateway; the URL's
// host is not dialled. The transport is installed on every call, so each test can run alone or in
// any order.
Result<HttpResponse> call(const relayConfig& relay, const std::string& method, const std::string& url,
                          const std::string& body, std::chrono::milliseconds timeout = 25s) {
  installGatewayTransport();
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  return connectorHTTPClient(relay, timeout).send(req);
}

TEST(GatewayTransport, SealsTheServiceRequestIntoOneRPC) {
  ScriptedHttpServer gw([](int fd, const ReceivedRequest&) {
    writeAll(fd, sealedReply(kCode, {{"status", 201}, {"body", {{"deviceId", "d-1"}}}}));
    return true;
  });
  // The path is taken below "/connectors/", whatever host and base the URL names.
  auto resp = call(relayTo(gw.port()), "POST", "https://service.invalid/pellum/api/connectors/redeem",
                   R"({"code":"PAIR1", "deviceName":"<lab>"})");
  ASSERT_TRUE(resp) << resp.error().message();
  // The HTTP answer itself said 200, so 201 can only have come out of the sealed payload.
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(nlohmann::json::parse(resp->body), (nlohmann::json{{"deviceId", "d-1"}}));

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("POST /rpc HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  // The comparison is by JSON value: the blank after the comma in the text sent does not matter,
  // but "body" must arrive as an object, not as a string holding JSON.
  EXPECT_EQ(openedRequest(reqs[0]), (nlohmann::json{{"method", "POST"},
                                                    {"path", "/redeem"},
                                                    {"body", {{"code", "PAIR1"}, {"deviceName", "<lab>"}}}}));

  // A request without a body carries none.
  ASSERT_TRUE(call(relayTo(gw.port()), "DELETE", "http://127.0.0.1:1/connectors/device", ""));
  // Equality covers the whole object, so a "body" key that is null or empty would fail here too.
  EXPECT_EQ(openedRequest(gw.requests().at(1)), (nlohmann::json{{"method", "DELETE"}, {"path", "/device"}}));
}

// The sealed replies test what is made of the payload, the plain ones the checks on HTTP status
// and envelope before it. In the short nonce, 11 base64 characters hold 66 bits, which is 8 whole
// bytes.
TEST(GatewayTransport, TurnsEachAnswerIntoTheServiceReplyOrAnError) {
  struct Case {
    std::string name;
    std::string reply;  // what the gateway writes
    long status;        // the service reply's status, or 0 for an error
    std::string bodyOrError;
  } cases[] = {
      {"service refusal", sealedReply(kCode, {{"status", 409}, {"body", {{"error", "code used"}}}}), 409,
       R"({"error":"code used"})"},
      {"no content", sealedReply(kCode, {{"status", 204}}), 204, ""},
      {"wrong code on one side", sealedReply("ABCDEG", {{"status", 200}}), 0,
       "手机网关配对码错误或数据被篡改"},
      {"gateway refusal", httpReply(401, "unauthorized\n"), 0, "手机网关返回 HTTP 401"},
      {"gateway failure", httpReply(502, "bad gateway\n"), 0, "手机网关返回 HTTP 502"},
      {"redirect not followed", httpReply(302, "", "Location: http://127.0.0.1:1/rpc\r\n"), 0,
       "手机网关返回 HTTP 302"},
      {"not JSON", httpReply(200, "<html>portal</html>"), 0, "手机网关返回了无法识别的数据"},
      {"not an envelope", httpReply(200, R"({"nonce":1})"), 0, "手机网关返回了无法识别的数据"},
      {"padded nonce", httpReply(200, R"({"nonce":"AAAAAAAAAAAAAAAA==","data":"AAAA"})"), 0,
       "手机网关请求无效"},
      {"8-byte nonce", httpReply(200, R"({"nonce":"AAAAAAAAAAA","data":"AAAAAAAAAAAAAAAAAAAAAA"})"), 0,
       "手机网关请求无效"},
      {"status of the wrong type", sealedReply(kCode, {{"status", "200"}}), 0,
       "json: cannot unmarshal string into field status of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps accepted() at this case's connections alone.
    ScriptedHttpServer gw([&](int fd, const ReceivedRequest&) {
      writeAll(fd, c.reply);
      return true;
    });
    auto resp = call(relayTo(gw.port()), "POST", "http://x.invalid/connectors/tunnel", "{}");
    if (c.status == 0) {
      // The streamed part is evaluated only when the assertion fails, that is when resp does hold
      // a reply.
      ASSERT_FALSE(resp) << resp->status;
      EXPECT_EQ(resp.error().message(), c.bodyOrError);
    } else {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      // Bodies are compared as text, so the object must come back in compact form, and a payload
      // without a body must give an empty string.
      EXPECT_EQ(resp->body, c.bodyOrError);
    }
    EXPECT_EQ(gw.accepted(), 1);  // one request, never repeated or redirected
  }
}

// The server would answer any relayed request with a valid sealed 200, so one that slipped through
// would show up as a success as well as in the connection count.
TEST(GatewayTransport, RefusesLocallyWhatItMayNotRelay) {
  ScriptedHttpServer gw([](int fd, const ReceivedRequest&) {
    writeAll(fd, sealedReply(kCode, {{"status", 200}}));
    return true;
  });
  struct Case {
    const char* method;
    const char* url;
    // The padded body is 8 + 131072 + 2 = 131082 bytes, 10 over the limit, so the cut takes its
    // closing quote and brace.
    std::string body;
    const char* error;
  } cases[] = {
      {"GET", "http://x/connectors/redeem", "", "手机网关拒绝了不受支持的请求"},
      {"POST", "http://x/connectors/device", "{}", "手机网关拒绝了不受支持的请求"},
      {"POST", "http://x/connectors/redeem/extra", "{}", "手机网关拒绝了不受支持的请求"},
      {"POST", "http://x/connectors/redeem", "not json", nullptr},
      // The body is read up to 128 KiB; a longer one is cut and then is no JSON.
      {"POST", "http://x/connectors/redeem", R"({"pad":")" + std::string(131072, 'a') + R"("})", nullptr},
  };
  for (const auto& c : cases) {
    auto resp = call(relayTo(gw.port()), c.method, c.url, c.body);
    ASSERT_FALSE(resp) << c.method << " " << c.url;
    // A null error means that any failure will do and the wording is left open.
    if (c.error) {
      EXPECT_EQ(resp.error().message(), c.error);
    }
  }
  EXPECT_EQ(gw.accepted(), 0);
}

TEST(GatewayTransport, ReportsAGatewayThatCannotBeReached) {
  // Proxies in the environment are not used for the gateway on the LAN.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  // Both spellings are set because HTTP libraries differ in which one they read.
  test::ScopedEnv proxyUpper("HTTP_PROXY", "http://127.0.0.1:9");
  int port = test::freeLoopbackPort();
  auto resp = call(relayTo(port), "POST", "http://x/connectors/tunnel", "{}");
  ASSERT_FALSE(resp);
  // Only the start is fixed; the text after it depends on how the connection failed.
  EXPECT_EQ(resp.error().message().rfind("无法连接手机网关：", 0), 0u) << resp.error().message();
  EXPECT_NE(resp.error().message().find(std::to_string(port)), std::string::npos) << resp.error().message();

  ScriptedHttpServer gw([](int fd, const ReceivedRequest&) {
    writeAll(fd, sealedReply(kCode, {{"status", 200}, {"body", {{"ok", true}}}}));
    return true;
  });
  EXPECT_TRUE(call(relayTo(gw.port()), "POST", "http://x/connectors/tunnel", "{}"));

  // A host from a saved file that would change what the URL names is refused, not dialled.
  relayConfig odd = relayTo(gw.port());
  odd.Host = "127.0.0.1/evil#";
  EXPECT_FALSE(call(odd, "POST", "http://x/connectors/tunnel", "{}"));
  // The one connection is the successful call above.
  EXPECT_EQ(gw.accepted(), 1);
}

TEST(GatewayTransport, EndsAtTheClientTimeLimit) {
  ScriptedHttpServer gw([](int, const ReceivedRequest&) { return false; });  // never answers
  auto started = std::chrono::steady_clock::now();
  auto resp = call(relayTo(gw.port()), "POST", "http://x/connectors/tunnel", "{}", 700ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().isTimeout()) << resp.error().message();
  // The bound is loose for a slow machine, yet far below the 25 s default, so a client that
  // ignored the 700 ms would fail.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace halvane::gateway
