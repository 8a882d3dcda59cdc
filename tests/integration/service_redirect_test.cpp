// Redirects of the service's answers: the simulator's HTTPS API answers with a scripted
// redirect, and a plain-HTTP listener on another port records whatever would reach it. A
// request that carries the one-time code or the management token is followed only within
// its own origin; every other redirect fails before a byte leaves for its target.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime_config.h"
#include "scripted_http_server.h"
#include "service/management.h"
#include "service_fixture.h"

namespace halvane::svctest {
namespace {

using test::ReceivedRequest;
using test::ScopedEnv;
using test::ScriptedHttpServer;

constexpr const char* kRefusalStart = "服务器把请求重定向到另一地址（";
constexpr const char* kRefusalEnd = "），为保护配对码和设备凭据，连接器不会跟随";

// Where a redirect points: the plain listener, the same HTTPS server under another name (a
// valid certificate, another origin), or this very origin.
enum class RedirectTarget { kPlainHTTP, kOtherHTTPS, kSameOrigin, kSameOriginRelative };

class ServiceRedirect : public ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    certs_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", sim().info().caFile);
  }
  void TearDown() override { certs_.reset(); }

  std::string location(RedirectTarget t, const std::string& operation) const {
    const std::string path = "/pellum/api/connectors/" + operation;
    const std::string port = std::to_string(sim().info().apiPort);
    switch (t) {
      case RedirectTarget::kPlainHTTP:
        return plain_.url(path);
      case RedirectTarget::kOtherHTTPS:
        return "https://localhost:" + port + path;
      case RedirectTarget::kSameOrigin:
        return "https://127.0.0.1:" + port + path;
      case RedirectTarget::kSameOriginRelative:
        return path;
    }
    return {};
  }

  std::string refusal(RedirectTarget t) const {
    std::string origin = t == RedirectTarget::kPlainHTTP
                             ? "http://127.0.0.1:" + std::to_string(plain_.port())
                             : "https://localhost:" + std::to_string(sim().info().apiPort);
    return kRefusalStart + origin + kRefusalEnd;
  }

  // Answers and records anything; a followed redirect would leave its request here.
  ScriptedHttpServer plain_{[](int fd, const ReceivedRequest&) {
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    return true;
  }};
  std::unique_ptr<ScopedEnv> certs_;
};

struct RedirectCase {
  int status;
  RedirectTarget target;
  bool followed;
};

std::string describe(const RedirectCase& c) {
  static const char* names[] = {"plain http", "other https origin", "same origin", "same origin, relative"};
  return std::to_string(c.status) + " to " + names[static_cast<int>(c.target)];
}

const RedirectCase kCases[] = {
    {307, RedirectTarget::kPlainHTTP, false},
    {308, RedirectTarget::kPlainHTTP, false},
    {301, RedirectTarget::kPlainHTTP, false},
    {302, RedirectTarget::kPlainHTTP, false},
    {303, RedirectTarget::kPlainHTTP, false},
    {307, RedirectTarget::kOtherHTTPS, false},
    {308, RedirectTarget::kOtherHTTPS, false},
    {307, RedirectTarget::kSameOrigin, true},
    {308, RedirectTarget::kSameOriginRelative, true},
    // 301 and 302 keep the POST and its body: the API's request as a GET would mean nothing.
    {301, RedirectTarget::kSameOrigin, true},
    {302, RedirectTarget::kSameOriginRelative, true},
};

// Pairing through the executable: a refused redirect ends with one line and no files, and
// the code reached the service's origin only.
TEST_F(ServiceRedirect, RedeemFollowsOnlyWithinItsOrigin) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(describe(c));
    sim().clearRequests();
    sim().script("redeem", {.status = c.status, .body = "", .location = location(c.target, "redeem")});
    const std::string code = sim().issueCode();
    CommandResult r = connector({"--api", sim().apiUrl(), "--code", code, "--pair-only", "--persistent",
                                 "--config-dir", configDir()});
    auto reached = sim().requests("/redeem");
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists(configFile("state.json")));
      ASSERT_EQ(reached.size(), 2u);
      EXPECT_EQ(reached[1].method, "POST");
      EXPECT_EQ(reached[1].body, reached[0].body);
      std::filesystem::remove_all(configDir());
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lastLine(r.err), "连接器启动失败：无法访问 Halvane：" + refusal(c.target)) << r.err;
      EXPECT_FALSE(exists(configDir()));
      EXPECT_EQ(reached.size(), 1u);
    }
    EXPECT_NE(reached.at(0).body.find(code), std::string::npos);
  }
  EXPECT_EQ(plain_.accepted(), 0);
  EXPECT_TRUE(plain_.requests().empty());
}

// The management requests carry the token in their body: the refresh (which would save a
// moved endpoint) and the removal of the device, called as the run and the reset call them.
TEST_F(ServiceRedirect, ManagementRequestsFollowOnlyWithinTheirOrigin) {
  test::SimDevice d = pairDevice();
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string state = test::readFile(configFile("state.json"));
  // A refresh that got through would save this endpoint.
  sim().setTunnel(d.deviceId, {{"remotePort", test::freeLoopbackPort()}});

  for (const auto& c : kCases) {
    SCOPED_TRACE(describe(c));
    sim().clearRequests();
    sim().script("tunnel", {.status = c.status, .body = "", .location = location(c.target, "tunnel")});
    std::vector<std::string> lines;
    auto r = refreshTunnelConfiguration(
        configDir(), [&](const std::string& l) { lines.push_back(l); }, *cfg);
    auto reached = sim().requests("/tunnel");
    if (c.followed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->State.Tunnel, tunnelOf(*sim().device(d.deviceId)));
      ASSERT_EQ(reached.size(), 2u);
      EXPECT_EQ(reached[1].body, reached[0].body);
      // Back to the saved endpoint for the next case.
      ASSERT_TRUE(saveStateOnly(configDir(), cfg->State));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "无法访问 Halvane：" + refusal(c.target));
      EXPECT_FALSE(isConnectorAuthorizationError(r.error()));
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(test::readFile(configFile("state.json")), state);
      EXPECT_EQ(reached.size(), 1u);
    }
    EXPECT_NE(reached.at(0).body.find(d.managementToken), std::string::npos);
  }

  // DELETE with its body, as the reset sends it.
  sim().clearRequests();
  sim().script("device",
               {.status = 307, .body = "", .location = location(RedirectTarget::kPlainHTTP, "device")});
  auto removed = connectorManagementRequest("DELETE", "/device", nlohmann::json::object(), *cfg);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "无法访问 Halvane：" + refusal(RedirectTarget::kPlainHTTP));
  EXPECT_TRUE(sim().device(d.deviceId));

  EXPECT_EQ(plain_.accepted(), 0);
  EXPECT_TRUE(plain_.requests().empty());
}

// 303 asks for the answer with a GET: the body stays behind. A redirect that never ends
// stops at the tenth.
TEST_F(ServiceRedirect, SeeOtherGetsAndALoopEnds) {
  test::SimDevice d = pairDevice();
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg);

  sim().clearRequests();
  sim().script("tunnel",
               {.status = 303, .body = "", .location = location(RedirectTarget::kSameOrigin, "tunnel")});
  auto r = refreshTunnelConfiguration(configDir(), {}, *cfg);
  ASSERT_FALSE(r);
  auto reached = sim().requests("/tunnel");
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[1].method, "GET");
  EXPECT_EQ(reached[1].body, "");

  sim().clearRequests();
  sim().script(
      "tunnel",
      {.status = 307, .body = "", .location = location(RedirectTarget::kSameOrigin, "tunnel"), .count = 50});
  r = refreshTunnelConfiguration(configDir(), {}, *cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "无法访问 Halvane：Post \"" + sim().apiUrl() + "/tunnel\": stopped after 10 redirects");
  EXPECT_EQ(sim().requests("/tunnel").size(), 11u);
}

}  // namespace
}  // namespace halvane::svctest
