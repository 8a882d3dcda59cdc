// Management requests against the service simulator: the executable's add-workspace mode,
// the legacy refusal, and the tunnel refresh (called in-process, as the run loop calls it).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/runtime_config.h"
#include "service/management.h"
#include "service/pairing.h"
#include "service_fixture.h"

namespace halvane::svctest {
namespace {

using test::ScopedEnv;

// Each test starts from a paired device and then compares what the caller gets back, what the
// simulator recorded and what is on disk. The add-workspace tests run the connector and read its
// exit status and last error line; the others call the library directly, which needs SSL_CERT_FILE
// set to the simulator's CA first. Recorded requests are cleared or filtered after pairing so that
// counts cover only the call under test. inodeOf returns 0 when stat fails.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ServiceManagement : public ServiceSimTest {};

TEST_F(ServiceManagement, AddWorkspaceSendsCredentialsOnlyInTheBody) {
  test::SimDevice d = pairDevice();
  const std::string stateBefore = test::readFile(configFile("state.json"));
  sim().clearRequests();

  test::TempDir work;
  const std::string folder = work.file("项目 a");
  std::filesystem::create_directory(folder);
  // Folder and name are padded with blanks but expected back without them. Trimming has to come
  // before the folder check, because a path that starts with a blank would be relative and not
  // exist.
  CommandResult r = connector({"--config-dir", configDir(), "--add-workspace", "--workspace",
                               " " + folder + " ", "--workspace-name", " 项目 "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ws = sim().device(d.deviceId)->workspaces;
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(r.out, "已识别设备：" + d.deviceName + "\n工作区已添加：项目（" + folder + "）\n");
  EXPECT_EQ(ws[0]["path"], folder);

  auto reqs = sim().requests();
  // No path filter here, so a lookup sent before the POST would also fail the test.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/pellum/api/connectors/workspaces");
  EXPECT_EQ(reqs[0].body, "{\"deviceId\":\"" + d.deviceId + "\",\"managementToken\":\"" + d.managementToken +
                              "\",\"workspaceName\":\"项目\",\"workspacePath\":\"" + folder + "\"}");
  // Searching inside each value also catches a credential wrapped in other text, such as a token
  // after a scheme word.
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_EQ(value.find(d.managementToken), std::string::npos) << name;
    EXPECT_EQ(value.find(d.deviceId), std::string::npos) << name;
  }
  EXPECT_EQ(test::readFile(configFile("state.json")), stateBefore);  // the mode changes nothing saved
}

TEST_F(ServiceManagement, AddWorkspaceFailures) {
  test::SimDevice d = pairDevice();
  CommandResult r = connector({"--config-dir", configDir(), "--add-workspace", "--workspace", "  "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "请通过 --workspace 指定要添加的项目目录。");

  // What is not a folder here is refused before the service hears of it, as in the window.
  test::TempDir work;
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the connector looks at it.
  std::ofstream(work.file("a file")) << "x";
  sim().clearRequests();
  // A missing path, a regular file, and the same file with a trailing slash. The message must end
  // with the path as typed, so the slash has to survive.
  for (const std::string& missing :
       {work.file("nonexistent/dir"), work.file("a file"), work.file("a file/")}) {
    r = connector({"--config-dir", configDir(), "--add-workspace", "--workspace", missing});
    EXPECT_EQ(r.status, 1) << missing;
    EXPECT_EQ(lastLine(r.err), "工作区目录不存在或不是目录，未添加：" + missing);
    EXPECT_EQ(r.out.find("工作区已添加"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(sim().requests().empty());
  EXPECT_TRUE(sim().device(d.deviceId)->workspaces.empty());

  // The device is now gone at the service but still in state.json. The folder given next exists,
  // so the run gets past the local check and shows the authorization failure instead.
  sim().removeDevice(d.deviceId);
  r = connector({"--config-dir", configDir(), "--add-workspace", "--workspace", work.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "添加工作区失败：设备授权已失效，请重新配对");

  // A device saved by an earlier release has no management token: refused without a request.
  std::string state = test::readFile(configFile("state.json"));
  auto decoded = decodeState(state);
  ASSERT_TRUE(decoded);
  // Decoding, emptying one field and encoding again keeps the rest of the state valid, so the
  // missing token is the one thing that can cause the refusal. The device is also gone at the
  // simulator, but the expected text differs from the one above, which shows that the token check
  // comes first.
  decoded->ManagementToken.clear();
  std::ofstream(configFile("state.json"), std::ios::trunc) << encodeState(*decoded);
  sim().clearRequests();
  r = connector({"--config-dir", configDir(), "--add-workspace", "--workspace", work.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "添加工作区失败：当前连接来自旧版连接器，请重新配对后再使用此功能");
  EXPECT_TRUE(sim().requests().empty());
}

// Calls the library in this process, which trusts the simulator's CA like the executable.
class ServiceInProcess : public ServiceSimTest {
 protected:
  // The variable must be set before a library call opens its TLS connection, and the CA path is
  // read from the simulator at this point.
  void SetUp() override {
    ServiceSimTest::SetUp();
    certs_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", sim().info().caFile);
  }
  void TearDown() override { certs_.reset(); }

  // A pointer, because the object is made in SetUp and ended in TearDown rather than living as
  // long as the fixture.
  std::unique_ptr<ScopedEnv> certs_;
};
class ServiceRefresh : public ServiceInProcess {};
class ServiceDeviceRemoval : public ServiceInProcess {};

TEST_F(ServiceDeviceRemoval, DeleteCarriesTheCredentialsInItsBody) {
  test::SimDevice d = pairDevice();
  // Loaded once and used for both deletions, so the second call still carries credentials that
  // were valid for the first.
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg);
  sim().clearRequests();
  // The payload is an empty object and the path is relative: the request function adds both
  // credentials and the /pellum/api/connectors prefix itself.
  auto r = connectorManagementRequest("DELETE", "/device", nlohmann::json::object(), *cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(sim().device(d.deviceId));
  auto reqs = sim().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/pellum/api/connectors/device");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            "{\"deviceId\":\"" + d.deviceId + "\",\"managementToken\":\"" + d.managementToken + "\"}");

  // Removed at the service: every later request is an authorization error.
  r = connectorManagementRequest("DELETE", "/device", nlohmann::json::object(), *cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isConnectorAuthorizationError(r.error())) << r.error().message();
}

TEST_F(ServiceRefresh, UnchangedEndpointWritesAndReportsNothing) {
  test::SimDevice d = pairDevice();
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Two measures are taken before the refresh. Text alone would miss a new file with equal bytes
  // renamed into place; that would change the inode.
  const ino_t before = inodeOf(configFile("state.json"));
  const std::string text = test::readFile(configFile("state.json"));

  std::vector<std::string> lines;
  auto r = refreshTunnelConfiguration(
      configDir(), [&](const std::string& l) { lines.push_back(l); }, *cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, cfg->State);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(inodeOf(configFile("state.json")), before);  // not even rewritten with the same bytes
  EXPECT_EQ(test::readFile(configFile("state.json")), text);
  // Nothing was cleared after pairing, so the filter keeps out whatever pairing sent.
  auto reqs = sim().requests("/tunnel");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "{\"deviceId\":\"" + d.deviceId + "\",\"managementToken\":\"" + d.managementToken + "\"}");
}

TEST_F(ServiceRefresh, ChangedEndpointIsVerifiedSavedAndReportedOnce) {
  test::SimDevice d = pairDevice();
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg);
  const int newRemote = test::freeLoopbackPort();
  // Only two of the five endpoint fields change. The full expected endpoint is read back from the
  // simulator below, so the untouched fields are compared too.
  sim().setTunnel(d.deviceId, {{"remotePort", newRemote}, {"username", "moved-user"}});

  std::vector<std::string> lines;
  auto status = [&](const std::string& l) { lines.push_back(l); };
  auto r = refreshTunnelConfiguration(configDir(), status, *cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State.Tunnel.RemotePort, newRemote);
  EXPECT_EQ(r->State.Tunnel.Username, "moved-user");
  // Comparing the whole vector checks both the text and that it was reported a single time.
  EXPECT_EQ(lines, std::vector<std::string>{"已验证服务器迁移并安全更新连接入口。"});
  // The expected state is the one loaded earlier with only Tunnel replaced, so a refresh that
  // altered another saved field would fail here.
  savedState want = cfg->State;
  want.Tunnel = tunnelOf(*sim().device(d.deviceId));
  EXPECT_EQ(test::readFile(configFile("state.json")), encodeState(want));
  EXPECT_EQ(modeOf(configFile("state.json")), 0600u);

  // The saved set loads with the new endpoint, and a second refresh finds nothing to do.
  auto reloaded = loadRuntimeConfig(configDir());
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->State.Tunnel, want.Tunnel);
  lines.clear();
  // This must use the reloaded configuration: cfg still holds the old endpoint and would differ
  // from the service again.
  ASSERT_TRUE(refreshTunnelConfiguration(configDir(), status, *reloaded));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ServiceRefresh, UnsavedDeviceGetsTheNewEndpointOnlyInMemory) {
  const std::string code = sim().issueCode(false);
  // A temporary pairing, as a run without --pair-only makes it: nothing is written.
  PairingOptions p;
  p.configDir = configDir();
  p.apiURL = sim().apiUrl();
  p.code = code;
  auto paired = pairDeviceWithOptions(p);
  ASSERT_TRUE(paired) << paired.error().message();
  // A precondition for the last check: if the directory exists at the end, the refresh made it.
  ASSERT_FALSE(exists(configDir()));
  const test::SimDevice d = sim().devices().back();
  runtimeConfig cfg = *paired;
  ASSERT_FALSE(cfg.Saved);

  sim().setTunnel(d.deviceId, {{"remotePort", test::freeLoopbackPort()}});
  // The endpoint has changed, yet no status callback is given, so the refresh must manage without
  // one.
  auto r = refreshTunnelConfiguration(configDir(), {}, cfg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State.Tunnel, tunnelOf(*sim().device(d.deviceId)));
  EXPECT_FALSE(exists(configDir()));  // no lone state.json
}

TEST_F(ServiceRefresh, RefusalsKeepTheSavedEndpoint) {
  test::SimDevice d = pairDevice();
  auto cfg = loadRuntimeConfig(configDir());
  ASSERT_TRUE(cfg);
  const std::string text = test::readFile(configFile("state.json"));

  struct Case {
    const char* what;
    nlohmann::ordered_json tunnel;  // what the service reports instead
    std::string prefix;
  };
  // One fault per case: a string where a number belongs, 65536 as the first value above the
  // highest port 65535, a blank inside the user name, and an unusable key. The first and last
  // messages go on with a detail, hence the prefix comparison.
  const Case cases[] = {
      {"port of the wrong type", {{"port", "22"}}, "服务器返回的连接入口无效："},
      {"port out of range", {{"port", 65536}}, "服务器返回的连接入口字段无效"},
      {"user with a blank", {{"username", "a b"}}, "服务器返回的连接入口字段无效"},
      {"host key that is not a key",
       {{"hostPublicKey", "ssh-ed25519 bm90IGEga2V5"}},
       "服务器返回的 SSH 主机密钥无效："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().setTunnel(d.deviceId, c.tunnel);
    auto r = refreshTunnelConfiguration(configDir(), {}, *cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    // A malformed endpoint must stay distinct from a lost authorization, which the end of this
    // test provokes.
    EXPECT_FALSE(isConnectorAuthorizationError(r.error()));
    // All five fields go back to the saved values so that each case meets only its own fault.
    // Otherwise port 65536 would still be set in the user name case, and that case would pass
    // without its own check ever being reached.
    sim().setTunnel(d.deviceId, {{"host", cfg->State.Tunnel.Host},
                                 {"port", cfg->State.Tunnel.Port},
                                 {"username", cfg->State.Tunnel.Username},
                                 {"remotePort", cfg->State.Tunnel.RemotePort},
                                 {"hostPublicKey", cfg->State.Tunnel.HostPublicKey}});
  }
  // One comparison after the loop covers all four refusals, since a write by any of them would
  // remain visible.
  EXPECT_EQ(test::readFile(configFile("state.json")), text);

  sim().removeDevice(d.deviceId);
  auto r = refreshTunnelConfiguration(configDir(), {}, *cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "设备授权已失效，请重新配对");
  EXPECT_TRUE(isConnectorAuthorizationError(r.error()));
}

}  // namespace
}  // namespace halvane::svctest
