// Management requests against a scripted transport plugged in where the LAN gateway's sealed
// transport goes: what the caller builds and how it reads each reply, without a network.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/keys.h"
#include "core/paths.h"
#include "service/http_client.h"
#include "service/management.h"

namespace halvane {
namespace {

// Shared between a test and each transport the factory makes: the test sets the reply fields and
// afterwards reads the requests back in the order they were sent. The defaults describe a reply
// with status 200 and an empty body.
struct Script {
  std::vector<HttpRequest> seen;
  long status = 200;
  std::string body;
  // When set, the round trip ends in an error in place of a response, so status and body play no
  // part. The request is still recorded.
  bool noReply = false;
};

// Holds no reply data of its own. The factory builds a new instance whenever the client asks for
// one, so everything that must survive between requests lives in the Script it points to.
class ScriptedTransport final : public RoundTripper {
 public:
  // The pointer is borrowed, so the Script must outlive the transport. The fixture owns it as a
  // member.
  explicit ScriptedTransport(Script* s) : s_(s) {}
  Result<HttpResponse> roundTrip(const HttpRequest& req) override {
    // Recorded before the failure branch, so a test can also count requests that got no reply.
    s_->seen.push_back(req);
    if (s_->noReply) return Error("dial tcp: connection refused");
    HttpResponse r;
    r.status = s_->status;
    r.body = s_->body;
    return r;
  }

 private:
  Script* s_;
};

// Generates a fresh key on each call, so two calls give different lines. A test that needs an
// unchanged endpoint has to reuse the stored line, not call this again.
std::string hostKeyLine() {
  auto k = generateSigner("srv");
  return authorizedKey(k->signer);
}

// Gives each test a paired device configuration, a scripted reply and an empty temporary state
// directory. Tests set the reply, call a management function with cfg, then look at script.seen,
// the returned value and the directory.
class Management : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this fixture, so the registration must not outlive it; TearDown takes it
    // back.
    setGatewayTransportFactory(
        [this](const relayConfig&) { return std::make_unique<ScriptedTransport>(&script); });
    // mkdtemp writes the generated suffix over the X characters, which is why this is a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/halvane-mgmt-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cfg.State.Version = 3;
    cfg.State.DeviceID = "dev-1";
    cfg.State.DeviceName = "Mac";
    // The two trailing slashes are deliberate: the expected request URLs have a single slash
    // between this base and the endpoint path.
    cfg.State.APIURL = "https://svc.test/pellum/api/connectors//";
    cfg.State.ManagementToken = "tok<&>";
    // With a relay configured, requests go through the gateway transport, which is the place the
    // factory fills. Without it the script would not be consulted.
    cfg.State.Relay = relayConfig{"192.0.2.1", 32146, 32147, "CODE", ""};
    cfg.State.Tunnel = {"tunnel.test", 22, "dev-1", 40001, hostKeyLine()};
    cfg.Saved = true;
  }
  void TearDown() override {
    // The registration is not tied to the fixture object. Left in place it would refer to a
    // destroyed fixture, and the HttpClient test that expects no gateway would find one.
    setGatewayTransportFactory(nullptr);
    std::filesystem::remove_all(dir);
  }
  // The reply stays in force for all later requests until it is set again, so loops call this once
  // per round.
  void reply(long status, std::string body) {
    script.status = status;
    script.body = std::move(body);
  }
  // Builds the server's tunnel record from the values as given, without checking them, so that
  // out-of-range ports and control characters reach the code under test. A NUL inside a string
  // travels as a JSON escape and is restored on decoding.
  std::string tunnelReply(const tunnelConfig& t) {
    nlohmann::json j = {{"tunnel",
                         {{"host", t.Host},
                          {"port", t.Port},
                          {"username", t.Username},
                          {"remotePort", t.RemotePort},
                          {"hostPublicKey", t.HostPublicKey}}}};
    return j.dump();
  }
  bool stateFileExists() { return std::filesystem::exists(joinPath(dir, "state.json")); }

  Script script;
  runtimeConfig cfg;
  std::string dir;
};

// Follows one workspace request from arguments to result: surrounding blanks are trimmed from path
// and name, the unknown member "extra" in the reply is ignored, and the returned path is the
// server's, not the one sent.
TEST_F(Management, CredentialsTravelOnlyInTheSortedBody) {
  reply(201, R"({"workspace":{"id":"w1","name":"proj","path":"/srv/proj"},"extra":1})");
  auto ws = addRemoteWorkspace("  /Users/alice/proj ", " proj ", cfg);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->ID, "w1");
  EXPECT_EQ(ws->Path, "/srv/proj");
  ASSERT_EQ(script.seen.size(), 1u);
  const HttpRequest& req = script.seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://svc.test/pellum/api/connectors/workspaces");
  // The keys come out in alphabetical order whatever order the caller used, which lets the whole
  // body be compared as text.
  EXPECT_EQ(req.body, R"({"deviceId":"dev-1","managementToken":"tok\u003c\u0026\u003e",)"
                      R"("workspaceName":"proj","workspacePath":"/Users/alice/proj"})");
  // Exactly one header is expected, so a credential added as a header would fail here even if the
  // body stayed right.
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(req.timeout, std::chrono::seconds(25));
  EXPECT_EQ(req.maxReplyBytes, 65536u);
}

// The caller passes its own deviceId, yet the body carries dev-1: the configured credentials win
// over fields of the same name, while the unrelated field "a" goes through.
TEST_F(Management, CallerFieldsCannotReplaceCredentialsAndEmptyWorkspaceKeysAreSent) {
  reply(200, "{}");
  auto body = connectorManagementRequest("DELETE", "/device", {{"deviceId", "forged"}, {"a", 1}}, cfg);
  ASSERT_TRUE(body);
  EXPECT_EQ(script.seen[0].body, R"({"a":1,"deviceId":"dev-1","managementToken":"tok\u003c\u0026\u003e"})");
  EXPECT_EQ(script.seen[0].method, "DELETE");

  // Blank arguments trim to empty strings and are still sent as keys. The pairing request differs
  // here, as it leaves empty workspace keys out. The reply {} also counts as success.
  ASSERT_TRUE(addRemoteWorkspace(" ", "", cfg));
  EXPECT_EQ(
      script.seen[1].body,
      R"({"deviceId":"dev-1","managementToken":"tok\u003c\u0026\u003e","workspaceName":"","workspacePath":""})");
}

// A 200 or 204 hands the body back unparsed, so "anything" and an empty body both succeed. For
// other statuses the message is the reply's "error" when that is a non-empty string, otherwise
// "HTTP " and the status: {"error":5} with 500 gives "HTTP 500". The authorization flag follows
// that text, so a bare 401 does not set it while a 403 saying UNAUTHORIZED does.
TEST_F(Management, ReplyRules) {
  struct Case {
    long status;
    const char* body;
    bool ok;
    const char* text;  // the error's whole text
    bool authorization;
  };
  const Case cases[] = {
      {200, "anything", true, "", false},
      {204, "", true, "", false},
      {400, R"({"error":"工作区路径无效"})", false, "工作区路径无效", false},
      {403, R"({"error":"Device UNAUTHORIZED"})", false, "Device UNAUTHORIZED", true},
      {410, R"({"error":"设备授权已失效，请重新配对"})", false, "设备授权已失效，请重新配对", true},
      {401, "", false, "HTTP 401", false},
      {502, "<html>Bad Gateway</html>", false, "HTTP 502", false},
      {500, R"({"error":5})", false, "HTTP 500", false},
      {302, R"({"error":""})", false, "HTTP 302", false},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    auto r = connectorManagementRequest("POST", "/x", nlohmann::json::object(), cfg);
    // Asserted, because the lines below read either the value or the error, and each exists only
    // in the matching outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.body);
      continue;
    }
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(isConnectorAuthorizationError(r.error()), c.authorization) << c.text;
  }
}

// A transport failure gets a readable prefix, and the original error stays reachable as the cause,
// so callers can still inspect what went wrong underneath.
TEST_F(Management, NoReplyIsWrapped) {
  script.noReply = true;
  auto r = connectorManagementRequest("POST", "/tunnel", {}, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法访问 Halvane：dial tcp: connection refused");
  ASSERT_NE(r.error().cause(), nullptr);
}

// Either missing credential is enough to refuse: the first round clears the token, the second the
// device ID. The message counts as an authorization error because it asks for pairing again, so
// callers can treat it like a revoked device.
TEST_F(Management, LegacyDeviceIsRefusedWithoutARequest) {
  for (int missing = 0; missing < 2; ++missing) {
    runtimeConfig legacy = cfg;
    (missing == 0 ? legacy.State.ManagementToken : legacy.State.DeviceID).clear();
    auto r = refreshTunnelConfiguration(dir, {}, legacy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "当前连接来自旧版连接器，请重新配对后再使用此功能");
    EXPECT_TRUE(isConnectorAuthorizationError(r.error()));
    EXPECT_FALSE(addRemoteWorkspace("/p", "n", legacy));
  }
  // Checked after both rounds and both kinds of call, so the refusal must come before any request
  // is built and sent.
  EXPECT_TRUE(script.seen.empty());
}

// Each endpoint is a valid one with a single field spoiled, so a rejection can be traced to that
// field. Ports must lie in 1 to 65535, hence 0 and 65536 as the nearest bad values. Host and
// username must not be blank or contain whitespace, and the host key must parse.
TEST_F(Management, RefreshRejectsBadEndpoints) {
  const tunnelConfig good = {"tunnel2.test", 2222, "dev-1", 40002, hostKeyLine()};
  struct Case {
    const char* what;
    tunnelConfig t;
    const char* prefix;
  };
  // Works on a copy of the valid endpoint, so changes do not build up from one case to the next.
  auto with = [&](auto change) {
    tunnelConfig t = good;
    change(t);
    return t;
  };
  const char* kFields = "服务器返回的连接入口字段无效";
  // Compared as a prefix, since this message ends in a colon and goes on with a detail. The field
  // error has nothing to add.
  const char* kKey = "服务器返回的 SSH 主机密钥无效：";
  // The strings with a NUL are built with an explicit length, because a plain literal would end at
  // the NUL. For the host that is 9 characters, the NUL and 8 more, 18 in all.
  const Case cases[] = {
      {"port 0", with([](tunnelConfig& t) { t.Port = 0; }), kFields},
      {"port 65536", with([](tunnelConfig& t) { t.Port = 65536; }), kFields},
      {"remote port 0", with([](tunnelConfig& t) { t.RemotePort = 0; }), kFields},
      {"remote port 65536", with([](tunnelConfig& t) { t.RemotePort = 65536; }), kFields},
      {"empty host", with([](tunnelConfig& t) { t.Host = ""; }), kFields},
      {"blank host", with([](tunnelConfig& t) { t.Host = "  "; }), kFields},
      {"host with tab", with([](tunnelConfig& t) { t.Host = "a\tb"; }), kFields},
      {"host with newline", with([](tunnelConfig& t) { t.Host = "tunnel.test\n"; }), kFields},
      {"user with blank", with([](tunnelConfig& t) { t.Username = "dev 1"; }), kFields},
      {"user with CR", with([](tunnelConfig& t) { t.Username = "dev\r"; }), kFields},
      {"empty host key", with([](tunnelConfig& t) { t.HostPublicKey = ""; }), kKey},
      {"garbled host key", with([](tunnelConfig& t) { t.HostPublicKey = "ssh-ed25519 AAAA!!"; }), kKey},
      // A NUL byte would reach the resolver, the SSH library and the key parser as the
      // shorter text before it.
      {"host with NUL", with([](tunnelConfig& t) { t.Host = std::string("127.0.0.1\0.invalid", 18); }),
       kFields},
      {"user with NUL", with([](tunnelConfig& t) { t.Username = std::string("dev-1\0x", 7); }), kFields},
      {"host key with NUL", with([](tunnelConfig& t) { t.HostPublicKey += std::string("\0junk", 5); }), kKey},
  };
  // Counts across all the cases and is compared once at the end: a rejected endpoint must not be
  // announced to the user.
  int statusLines = 0;
  for (const auto& c : cases) {
    reply(200, tunnelReply(c.t));
    auto r = refreshTunnelConfiguration(
        dir, [&](const std::string&) { ++statusLines; }, cfg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.what << ": " << r.error().message();
  }
  // These replies fail while being decoded, before any field is examined, and so carry a different
  // prefix. A port given as the string "22" belongs here, as it is not converted to a number.
  for (const char* body : {"", "not json", "[]", R"({"tunnel":{"port":"22"}})"}) {
    reply(200, body);
    auto r = refreshTunnelConfiguration(dir, {}, cfg);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("服务器返回的连接入口无效：")) << body;
  }
  reply(200, "{}");  // no tunnel at all: every field is empty
  EXPECT_EQ(refreshTunnelConfiguration(dir, {}, cfg).error().message(), kFields);
  EXPECT_EQ(statusLines, 0);
  // No rejected reply may replace the stored endpoint, so after all of them there is still no
  // state file.
  EXPECT_FALSE(stateFileExists());
}

// The server repeats the endpoint already held, including the same host key line. The request
// still goes out, but an equal answer leads to no write and no status line, although cfg.Saved is
// true.
TEST_F(Management, RefreshWithTheSameEndpointWritesAndReportsNothing) {
  reply(200, tunnelReply(cfg.State.Tunnel));
  int statusLines = 0;
  auto r = refreshTunnelConfiguration(
      dir, [&](const std::string&) { ++statusLines; }, cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, cfg.State);
  EXPECT_EQ(statusLines, 0);
  EXPECT_FALSE(stateFileExists());
  EXPECT_EQ(script.seen[0].url, "https://svc.test/pellum/api/connectors/tunnel");
  // A refresh adds no fields of its own; the body is just the two credentials.
  EXPECT_EQ(script.seen[0].body, R"({"deviceId":"dev-1","managementToken":"tok\u003c\u0026\u003e"})");
}

// Both rounds return the new endpoint and report it with one status line. Saved decides only
// whether it also goes to disk, so a device that was not saved leaves no file behind.
TEST_F(Management, ChangedEndpointIsSavedOnlyForASavedDevice) {
  const tunnelConfig moved = {"tunnel2.test", 2222, "dev-1-b", 40002, hostKeyLine()};
  for (bool saved : {true, false}) {
    // Clears what the first round wrote; otherwise the second would find that file and seem to
    // have saved.
    std::filesystem::remove_all(joinPath(dir, "state.json"));
    cfg.Saved = saved;
    reply(200, tunnelReply(moved));
    std::vector<std::string> lines;
    auto r = refreshTunnelConfiguration(
        dir, [&](const std::string& l) { lines.push_back(l); }, cfg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->State.Tunnel, moved);
    EXPECT_EQ(lines, std::vector<std::string>{"已验证服务器迁移并安全更新连接入口。"});
    EXPECT_EQ(stateFileExists(), saved);
    if (saved) {
      auto text = readFile(joinPath(dir, "state.json"));
      ASSERT_TRUE(text);
      // The file must hold exactly the encoded form of the returned state, so memory and disk
      // agree after a move.
      EXPECT_EQ(*text, encodeState(r->State));
      struct stat st {};
      ASSERT_EQ(::stat(joinPath(dir, "state.json").c_str(), &st), 0);
      // The mask drops the file type bits. The file contains the management token, so group and
      // others get no access.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// The state directory does not exist, so the new endpoint cannot be stored. The refresh then fails
// as a whole instead of returning an endpoint that would be gone after a restart.
TEST_F(Management, FailedSaveOfChangedEndpoint) {
  reply(200, tunnelReply({"tunnel2.test", 2222, "dev-1", 40002, hostKeyLine()}));
  auto r = refreshTunnelConfiguration(joinPath(dir, "missing/sub"), {}, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("保存迁移后的连接入口失败：")) << r.error().message();
}

// Matching looks for phrases anywhere in the message and ignores ASCII case. "unauthorized"
// matches but "authorization required" and a plain "HTTP 401" do not, so rewording an error
// message can change how callers react to it.
TEST(AuthorizationError, DecidedByTextAlone) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"设备授权已失效", true},
      {"授权无效", true},
      {"请重新配对", true},
      {"unauthorized", true},
      {"  UnAuthorized device  ", true},
      {"无法访问 Halvane：proxy said Unauthorized", true},  // any origin counts
      {"HTTP 401", false},
      {"authorization required", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConnectorAuthorizationError(Error(c.text)), c.want) << c.text;
  // Wrapping puts the prefix in front of the inner text, so the phrase is still found in the
  // combined message.
  EXPECT_TRUE(isConnectorAuthorizationError(Error::wrap("刷新失败：", Error("授权无效"))));
}

// Uses no fixture, so no transport factory is registered. A configuration with a relay must then
// fail with this message and not fall back to a direct connection.
TEST(HttpClient, RelayWithoutGatewayFailsHonestly) {
  auto req = newJSONRequest("POST", "https://127.0.0.1:1/x", "{}");
  ASSERT_TRUE(req);
  auto r = connectorHTTPClient(relayConfig{"192.0.2.1", 32146, 32147, "C", ""}, std::chrono::seconds(1))
               .send(*req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "此版本尚不支持经手机网关访问 Halvane");
}

TEST(HttpClient, UnusableURLsFailWhenBuilt) {
  for (const char* url : {"", "/redeem", "ftp://h/x", "https://[::1/x", "notaurl"}) {
    EXPECT_FALSE(newJSONRequest("POST", url, "{}")) << url;
  }
  EXPECT_TRUE(newJSONRequest("POST", "http://127.0.0.1:8080/pellum/api/connectors/redeem", "{}"));
  // curl would send the request to the URL before the NUL.
  EXPECT_FALSE(newJSONRequest("POST", std::string("http://127.0.0.1:8080/a\0.evil/redeem", 36), "{}"));
}

}  // namespace
}  // namespace halvane
