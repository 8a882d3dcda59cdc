// The UI's HTTP server and JSON API against the service simulator: routes and their replies,
// the body limit, the connector task, clear, the start-up examination, the header and body
// time limits, the graceful shutdown, and what it refuses: other accounts, other hosts (DNS
// rebinding), other sites and texts with a NUL.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_phone_gateway.h"
#include "gateway/client/transport.h"
#include "ui/constants.h"
#include "ui_fixture.h"

namespace halvane::uitest {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Stands in for the connector run: records what it was given, reports the lines it was
// told to, then fails at once or runs until its context ends.
struct FakeConnector {
  // Guards runs, which the connector's thread appends to while the test reads. The two fields
  // below it are read without the lock, so a test must fill them before the connect request that
  // starts a run.
  std::mutex mu;
  std::vector<runtimeConfig> runs;
  std::vector<std::string> lines;
  std::optional<Error> failWith;

  // The lambda holds a shared_ptr of its own, so the fake stays valid for as long as the server
  // keeps the handlers or a run is still inside it, even if the test's copy is gone first.
  static UIHandlerParts parts(const std::shared_ptr<FakeConnector>& fake) {
    UIHandlerParts p;
    p.runConnector = [fake](const RunContext& ctx, const std::string&, StatusFn status,
                            runtimeConfig cfg) -> Status {
      {
        // The run is recorded before a line is reported, so a test that sees a reported line can
        // rely on runCount() already including that run. The lock covers only the append, because
        // the run may block further down.
        std::lock_guard lock(fake->mu);
        fake->runs.push_back(cfg);
      }
      // The lines go out before the failure check, so a fake with both lines and failWith reports
      // them and then fails.
      for (const auto& l : fake->lines) status(l);
      if (fake->failWith) return *fake->failWith;
      // Sleeps without a timeout until the context's descriptor becomes readable, which is how a
      // disconnect, a clear or a shutdown ends this run. The empty Status that follows is a normal
      // end, so the page shows 已断开 and no error.
      pollfd p{ctx.wakeFd(), POLLIN, 0};
      ::poll(&p, 1, -1);
      return {};
    };
    return p;
  }
  size_t runCount() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

// Compares by ending, because a stored line has a varying prefix and two blanks before its text.
// The line must therefore be given whole: asking for 连接失败 does not match an entry that ends in
// 连接失败：boom.
bool hasLogLine(const nlohmann::json& state, const std::string& line) {
  // The state reports logs as null, not as an empty array, until something has been logged. That
  // counts as the line being absent.
  if (!state["logs"].is_array()) return false;
  for (const auto& l : state["logs"]) {
    if (l.get<std::string>().ends_with("  " + line)) return true;
  }
  return false;
}

TEST_F(UIServerTest, PagesIconAndNotFound) {
  startUI();
  const int port = server_->port();
  // The last two targets leave the base path by one character each: one lacks its final slash, the
  // other has a changed digit. Both must get the plain 404 that "/" gets, while an unknown name
  // under the right base gets the page.
  struct Case {
    std::string target;
    std::string statusLine;
    std::string contentType;
    std::string cacheControl;
  } cases[] = {
      {base_, "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-store"},
      {base_ + "no/such/name?x=1", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "no-store"},
      {base_ + "icon.svg", "HTTP/1.1 200 OK", "image/svg+xml", "private, max-age=3600"},
      {base_ + "api/state", "HTTP/1.1 200 OK", "application/json; charset=utf-8", "no-store"},
      {"/", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", ""},
      {base_.substr(0, base_.size() - 1), "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", ""},
      // One character of the secret changed (to one it is not: a fixed one would match 1 in 16).
      {"/" + std::string(1, base_[1] == '0' ? '1' : '0') + base_.substr(2), "HTTP/1.1 404 Not Found",
       "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    // Connection: close matters here: rawExchange reads until the server closes, so a connection
    // kept alive would hold each case up to the ten-second limit.
    std::string reply =
        rawExchange(port, "GET " + c.target + " HTTP/1.1\r\n" + hostLine() + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.target << "\n" << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nContent-Type: " + c.contentType + "\r\n"), std::string::npos) << c.target;
    // An empty cacheControl means the header is not checked. It does not assert that the header is
    // missing.
    if (!c.cacheControl.empty()) {
      EXPECT_NE(reply.find("\r\nCache-Control: " + c.cacheControl + "\r\n"), std::string::npos) << c.target;
    }
  }
  // HEAD: the header of the GET answer and no content, so that the answer after it on the
  // same connection starts where the client expects it.
  for (const std::string name : {"", "icon.svg"}) {
    // Two requests are sent back to back on one connection. The HEAD has no Connection: close, so
    // the server goes on to the GET, and that one ends the connection and with it the read.
    std::string reply =
        rawExchange(port, "HEAD " + base_ + name + " HTTP/1.1\r\n" + hostLine() + "\r\n" + "GET " + base_ +
                              "api/state HTTP/1.1\r\n" + hostLine() + "Connection: close\r\n\r\n");
    auto headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << name;
    // The length has to be that of the GET answer. A length of 0 would mean the server had
    // measured the content it left out.
    EXPECT_EQ(reply.substr(0, headEnd).find("Content-Length: 0"), std::string::npos) << reply;
    // The byte after the HEAD header's blank line must already belong to the second status line. A
    // single byte of page content sent for the HEAD would shift it and fail this check.
    EXPECT_TRUE(reply.substr(headEnd + 4).starts_with("HTTP/1.1 200 OK\r\n")) << name << "\n" << reply;
  }
  HttpReply page = call("GET", "");
  EXPECT_NE(page.body.find("Halvane Connector 0.4.5"), std::string::npos);
  // The page is a template whose placeholder is replaced by the version, so both halves are
  // checked: the version is there and the placeholder is gone.
  EXPECT_EQ(page.body.find("__VERSION__"), std::string::npos);
  EXPECT_TRUE(call("POST", "anything").body == page.body);
  EXPECT_TRUE(call("GET", "icon.svg").body.starts_with("<svg"));
  HttpReply st = call("GET", "api/state");
  EXPECT_TRUE(st.body.ends_with("}\n"));
}

TEST_F(UIServerTest, MethodAndBodyRefusals) {
  startUI();
  // Longer than the body limit, which cuts a body off and does not refuse it as such. As a path,
  // the text loses its closing quote and the JSON is invalid. As 70000 blanks after a complete
  // object, only blanks are lost, and the request gets as far as the folder check.
  const std::string longText(70000, 'a');
  struct Case {
    std::string method, route, body;
    long status;
    std::string error;
  } cases[] = {
      {"GET", "api/connect", "", 405, "Method Not Allowed"},
      {"PUT", "api/connect", R"({"code":"x"})", 405, "Method Not Allowed"},
      {"GET", "api/discover-phone", "", 405, "Method Not Allowed"},
      {"POST", "api/connect", "not json", 400, "请求无效。"},
      {"POST", "api/connect", "", 400, "请求无效。"},
      {"POST", "api/connect", R"({"persistent":"yes"})", 400, "请求无效。"},
      {"POST", "api/workspace", R"({"path":")" + longText + R"("})", 400, "请求无效。"},
      {"POST", "api/workspace", R"({"path":"/no/such/dir"})" + std::string(70000, ' '), 400,
       "请选择本机上已经存在的项目文件夹。"},
      {"POST", "api/workspace", R"({"path":"  "})", 400, "请选择本机上已经存在的项目文件夹。"},
      {"POST", "api/workspace", R"({"path":"/etc/hostname"})", 400, "请选择本机上已经存在的项目文件夹。"},
      {"POST", "api/discover-phone", "{}", 400, "请先输入手机网关配对码。"},
      {"POST", "api/discover-phone", R"({"phoneCode":" -- "})", 400, "请先输入手机网关配对码。"},
      {"POST", "api/discover-phone", "[", 400, "请求无效。"},
  };
  for (const auto& c : cases) {
    HttpReply r = call(c.method, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << " " << c.body.substr(0, 60);
    // The whole body is compared, so the replies must be compact JSON with error as the only key
    // and one newline at the end.
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump() + "\n") << c.route;
  }
  auto s = state();
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["logs"], nullptr);  // refusals leave the state untouched
}

TEST_F(UIServerTest, WrongMethodIsRefusedBeforeTheBodyArrives) {
  startUI();
  // The body is announced but never sent: the reply must come anyway.
  const auto start = std::chrono::steady_clock::now();
  // The three-second limit is only a backstop. If the server waited for the announced body,
  // rawExchange would return at the limit with an empty text, and the 2500 ms check below would
  // fail along with the two on the reply.
  std::string reply = rawExchange(server_->port(),
                                  "PUT " + base_ + "api/connect HTTP/1.1\r\n" + hostLine() +
                                      "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n",
                                  3s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"Method Not Allowed\"}\n")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(UIServerTest, ClientWaitingForPermissionGetsItAndKeepsItsConnection) {
  startUI();
  const std::string body = R"({"path":"/no/such/dir"})";
  // The client sends its body at once without waiting for the permission, so both requests fit
  // into one write. The Connection value decides whether the server reads another request
  // afterwards.
  auto request = [&](const char* connection) {
    return "POST " + base_ + "api/workspace HTTP/1.1\r\n" + hostLine() +
           "Expect: 100-continue\r\nConnection: " + connection +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Two requests on one connection: the whole body was read, so the connection stays usable.
  std::string reply = rawExchange(server_->port(), request("keep-alive") + request("close"), 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n")) << reply;
  // The search starts at offset 10 because the first pair of replies begins at 0 and would
  // otherwise be found again. A match therefore proves that the second request was answered too.
  auto second = reply.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n", 10);
  EXPECT_NE(second, std::string::npos) << reply;
}

TEST_F(UIServerTest, HeaderMustArriveWithinFiveSeconds) {
  startUI();
  const auto start = std::chrono::steady_clock::now();
  // The header lacks its closing blank line, so the request never becomes complete. The 15 s limit
  // lies well above the server's five, so a return before 9 s shows that the server closed the
  // connection and not that the client gave up.
  std::string reply = rawExchange(server_->port(), "GET " + base_ + " HTTP/1.1\r\n" + hostLine(), 15s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  // The connection ends without any reply, not even an error status. The lower bound is 4500 ms
  // and not 5 s to leave room for timer and scheduling differences.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
}

TEST_F(UIServerTest, ConnectPairsRunsAndDisconnects) {
  auto fake = std::make_shared<FakeConnector>();
  // This text is what turns connected on in the state. It has to be in place before the connect
  // request, since the run reads the list without a lock.
  fake->lines = {"连接成功：隧道已建立"};
  startUI(FakeConnector::parts(fake));

  long status = 0;
  // A refused pairing is visible in three places with the same text: the reply, the state's error
  // and a log line. The busy flag must be down again afterwards, or the valid connect below would
  // be refused.
  auto refused = callJSON("POST", "api/connect", R"({"code":"NO-SUCH-CODE"})", &status);
  EXPECT_EQ(status, 400);
  auto s = state();
  EXPECT_EQ(s["status"], "配对失败");
  EXPECT_EQ(s["error"], refused["error"]);
  EXPECT_TRUE(hasLogLine(s, "配对失败：" + refused["error"].get<std::string>()));
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["busy"], false);

  // The code is issued as temporary and the request asks for the same, so the pairing lives in
  // memory only. This is why state.json must be missing further down although paired is true.
  const std::string code = sim().issueCode(false);
  auto ok =
      callJSON("POST", "api/connect", nlohmann::json{{"code", code}, {"persistent", false}}.dump(), &status);
  EXPECT_EQ(status, 202);
  EXPECT_EQ(ok, nlohmann::json({{"ok", true}}));
  // The 202 only says that the run was started. The connected flag follows when the run reports
  // its line from another thread, hence the polling.
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }, 5s));
  s = state();
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["persistent"], false);
  EXPECT_EQ(s["deviceName"], sim().devices().back().deviceName);
  EXPECT_TRUE(hasLogLine(s, "正在连接 Halvane……"));
  EXPECT_TRUE(hasLogLine(s, "连接成功：隧道已建立"));
  EXPECT_FALSE(std::filesystem::exists(configFile("state.json")));  // temporary: nothing saved

  // While it runs, a second connect and a discovery are refused.
  callJSON("POST", "api/connect", "{}", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(call("POST", "api/connect", "{}").body, "{\"error\":\"连接器已经在运行。\"}\n");
  EXPECT_EQ(call("POST", "api/discover-phone", R"({"phoneCode":"ABCD"})").body,
            "{\"error\":\"连接器正在处理另一个请求。\"}\n");
  EXPECT_EQ(call("POST", "api/discover-phone", R"({"phoneCode":"ABCD"})").status, 409);

  // Any method disconnects; the task's end sets the status.
  HttpReply d = call("GET", "api/disconnect");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"ok\":true}\n");
  // The disconnect is answered before the run has ended, so the end has to be awaited before the
  // final status can be read.
  ASSERT_TRUE(eventually([&] { return state()["running"] == false; }, 5s));
  s = state();
  EXPECT_EQ(s["status"], "已断开");
  EXPECT_EQ(s["connected"], false);
  // Disconnecting ends the run but keeps the pairing. It also clears resumeOnClose, so that
  // closing the window afterwards does not carry on a connection the user has ended.
  EXPECT_EQ(s["paired"], true);
  EXPECT_FALSE(state_->resumeOnClose);
  // The connects refused with 409 must not have reached the connector, so the first run stays the
  // only one.
  EXPECT_EQ(fake->runCount(), 1u);
}

TEST_F(UIServerTest, ConnectWhenPairedUsesTheSavedPairing) {
  // Must come before startUI, which reads the saved settings once when it builds the state. A
  // pairing made later would not be noticed.
  test::SimDevice d = pairDevice();  // persistent, saved
  auto fake = std::make_shared<FakeConnector>();
  startUI(FakeConnector::parts(fake));
  auto s = state();
  EXPECT_EQ(s["status"], "已读取持久连接设置");
  EXPECT_TRUE(hasLogLine(s, "已读取持久连接设置；点击“连接设备”即可连接。"));
  EXPECT_TRUE(state_->resumeOnClose);
  // Drops what the pairing itself sent, so that the /redeem check at the end speaks only of the
  // connect.
  sim().clearRequests();

  // Each field here contradicts the saved pairing. The run must still get the saved device with
  // Persistent true, and no code may be redeemed: for a paired device the request is only a signal
  // to start.
  HttpReply r =
      call("POST", "api/connect",
           R"({"code":"IGNORED","persistent":false,"viaPhone":true,"phoneHost":"10.0.0.1","phoneCode":"X"})");
  EXPECT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return fake->runCount() == 1; }, 5s));
  // Reading runs without the lock is fine at this point, because runCount() has seen the entry
  // under the lock and no second run is started in this test.
  EXPECT_EQ(fake->runs[0].State.DeviceID, d.deviceId);
  EXPECT_TRUE(fake->runs[0].Persistent);
  EXPECT_TRUE(sim().requests("/redeem").empty());
  EXPECT_EQ(state()["running"], true);
}

TEST_F(UIServerTest, ConnectorEndingWithAnError) {
  // Only the revoked authorisation costs the pairing: it removes state.json and clears
  // resumeOnClose. Another error, such as an executor that fails to start, says nothing about the
  // device, so the files stay and a retry needs no new code.
  struct Case {
    std::string error;
    std::string status;
    bool stillPaired;
  } cases[] = {
      {"设备授权已失效，请重新配对", "授权已失效，请重新配对", false},
      {"本地安全执行端启动失败：boom", "连接失败", true},
  };
  for (const auto& c : cases) {
    // Pairs anew in each round, since the first case ends with the pairing removed. The shutdown
    // at the end of the round stops the old server before the folder is written again.
    pairDevice();
    auto fake = std::make_shared<FakeConnector>();
    fake->failWith = Error(c.error);
    startUI(FakeConnector::parts(fake));
    ASSERT_EQ(call("POST", "api/connect", "{}").status, 202);
    ASSERT_TRUE(eventually([&] { return state()["running"] == false; }, 5s));
    auto s = state();
    EXPECT_EQ(s["status"], c.status);
    EXPECT_EQ(s["error"], c.error);
    EXPECT_TRUE(hasLogLine(s, "连接失败：" + c.error));
    EXPECT_EQ(s["paired"], c.stillPaired);
    EXPECT_EQ(std::filesystem::exists(configFile("state.json")), c.stillPaired);
    EXPECT_EQ(state_->resumeOnClose, c.stillPaired);
    server_->shutdown();
  }
}

// A terminal run of the same folder holds its run lock: the window's connect is refused with
// the line that names that run, as it stands (it is not a failure to take a lock), and the
// pairing stays, since the refusal says nothing about the device.
TEST_F(UIServerTest, ConnectWhileATerminalRunHoldsTheFolderIsRefusedNamingIt) {
  pairDevice();
  test::ProcessSpec launch;
  launch.argv = {HALVANE_CONNECTOR_EXE, "--config-dir", configDir()};
  launch.env = env();
  launch.name = "terminal";
  test::TestProcess terminal(std::move(launch));
  ASSERT_TRUE(terminal.waitForOutput("连接成功", 60s)) << terminal.stdoutText() << terminal.stderrText();

  // No fake here: startUI falls back to the product's connector run, the one that really tries to
  // take the folder's lock.
  startUI();
  // The connect itself is still accepted, because the lock is only tried inside the run. The
  // refusal therefore shows up in the state and not in this reply.
  ASSERT_EQ(call("POST", "api/connect", "{}").status, 202);
  ASSERT_TRUE(eventually([&] { return state()["running"] == false; }, 10s));
  auto s = state();
  const std::string held = "此设备的连接器已在运行（进程 " + std::to_string(terminal.pid()) + "）";
  EXPECT_EQ(s["status"], "连接失败");
  // rfind with position 0 is a test for a prefix. The text must begin with the line naming the
  // other process, with nothing put before it, while what follows is left open.
  EXPECT_EQ(s["error"].get<std::string>().rfind(held, 0), 0u) << s.dump();
  EXPECT_TRUE(hasLogLine(s, "连接失败：" + s["error"].get<std::string>()));
  EXPECT_EQ(s["paired"], true);
  EXPECT_TRUE(std::filesystem::exists(configFile("state.json")));
  EXPECT_TRUE(terminal.running());
  // The refused attempt must not disturb the holder: its process still runs and its tunnel was not
  // interrupted.
  EXPECT_EQ(terminal.stdoutText().find("连接中断"), std::string::npos) << terminal.stdoutText();

  terminal.sendSignal(SIGTERM);
  EXPECT_EQ(terminal.waitFor(15s), 0);
}

TEST_F(UIServerTest, WorkspaceNeedsAPairingAndIsSavedForAPersistentOne) {
  startUI();
  test::TempDir project;
  // The path is given with a blank on each side. The reply, the saved file and the log line below
  // must all have it without them.
  const std::string body = nlohmann::json{{"path", " " + project.path() + " "}, {"name", "演示"}}.dump();
  HttpReply r = call("POST", "api/workspace", body);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"请先连接设备。\"}\n");
  EXPECT_EQ(state()["busy"], false);
  // The server is stopped and started again around the pairing because the saved settings are read
  // only at start.
  server_->shutdown();

  test::SimDevice d = pairDevice();
  startUI();
  r = call("GET", "api/workspace", body);  // any method
  ASSERT_EQ(r.status, 201) << r.body;
  auto reply = nlohmann::json::parse(r.body);
  auto ws = sim().device(d.deviceId)->workspaces;
  ASSERT_EQ(ws.size(), 1u);
  // The id in the reply must be the one the service assigned, which shows that the workspace was
  // registered there and not only noted locally.
  EXPECT_EQ(reply["workspace"]["id"], ws[0]["id"]);
  EXPECT_EQ(reply["workspace"]["path"], project.path());
  EXPECT_EQ(reply["workspace"]["name"], "演示");
  auto s = state();
  EXPECT_EQ(s["workspace"], reply["workspace"]);
  EXPECT_EQ(s["busy"], false);
  EXPECT_TRUE(hasLogLine(s, "工作区“演示”已添加：" + project.path()));
  // Reads the file back and does not trust the state, since a persistent pairing has to find its
  // workspace again after a restart.
  auto saved = decodeState(test::readFile(configFile("state.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->WorkspacePath, project.path());
  EXPECT_EQ(saved->WorkspaceName, "演示");

  // The service's refusal is passed on as it is.
  sim().removeDevice(d.deviceId);
  r = call("POST", "api/workspace", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"设备授权已失效，请重新配对\"}\n");
}

// One operation at a time: a workspace or a clear request while a pairing is in progress
// is refused, and leaves the pairing's busy flag as it was.
TEST_F(UIServerTest, RequestsDuringAPairingAreRefusedAndLeaveItBusy) {
  startUI();
  // The simulator still handles the request but holds its answer back for three seconds. That is
  // the window in which the two requests below must arrive while the pairing is unfinished.
  sim().script("redeem", {.status = 201, .passThrough = true, .delay = 3s});
  const std::string code = sim().issueCode(false);
  // Runs on its own thread because the connect is answered only after the code has been redeemed.
  // On this thread it would block until the pairing was over.
  std::thread connect([&] {
    call("POST", "api/connect", nlohmann::json{{"code", code}, {"persistent", false}}.dump());
  });
  // Once the service has seen the request, the pairing is certain to be in progress. Sending the
  // next requests earlier could let them win the race for the one operation at a time.
  ASSERT_TRUE(eventually([&] { return !sim().requests("/redeem").empty(); }, 5s));
  test::TempDir project;
  HttpReply ws = call("POST", "api/workspace", nlohmann::json{{"path", project.path()}}.dump());
  EXPECT_EQ(ws.status, 409);
  EXPECT_EQ(state()["busy"], true) << "a refused request cleared the pairing's busy flag";
  HttpReply cleared = call("POST", "api/clear", "{}");
  EXPECT_EQ(cleared.status, 409);
  EXPECT_EQ(cleared.body, "{\"error\":\"连接器正在处理另一个请求。\"}\n");
  EXPECT_EQ(state()["busy"], true);
  // Joined before the final check, so the pairing has had its answer. It must then go on to a run
  // as if nothing had come in between.
  connect.join();
  EXPECT_TRUE(eventually([&] { return state()["running"] == true; }, 5s));
  call("POST", "api/disconnect");
}

// A clear that cannot remove everything says so, and the page's state is what the files
// still hold; a workspace whose saving fails is reported the same way.
TEST_F(UIServerTest, FailuresOnDiskAreShownNotHidden) {
  test::SimDevice d = pairDevice();
  startUI();
  test::TempDir project;
  // state.json as a directory: the save's rename cannot replace it.
  std::filesystem::remove(configFile("state.json"));
  std::filesystem::create_directories(configFile("state.json") + "/x");
  HttpReply ws = call("POST", "api/workspace", nlohmann::json{{"path", project.path()}}.dump());
  // The service accepted the workspace before the save failed, so the reply is a success with a
  // warning. Reporting an error would invite a second attempt and a duplicate at the service.
  ASSERT_EQ(ws.status, 201) << ws.body;  // the service has it
  auto reply = nlohmann::json::parse(ws.body);
  ASSERT_TRUE(reply.contains("warning")) << ws.body;
  const std::string warning = reply["warning"];
  EXPECT_EQ(warning.rfind("工作区已添加，但无法保存到本机设置：", 0), 0u) << warning;
  auto s = state();
  EXPECT_EQ(s["error"], warning);
  EXPECT_TRUE(hasLogLine(s, warning));
  EXPECT_EQ(sim().device(d.deviceId)->workspaces.size(), 1u);

  // The tunnel key as a directory with content: the clear cannot remove it.
  std::filesystem::remove_all(configFile("state.json"));
  std::filesystem::remove(configFile("tunnel_key"));
  // The entry inside is what makes this work: an empty directory could still be removed by a plain
  // remove, one with content cannot.
  std::filesystem::create_directories(configFile("tunnel_key") + "/x");
  HttpReply cleared = call("POST", "api/clear", "{}");
  EXPECT_EQ(cleared.status, 500) << cleared.body;
  const std::string failure = nlohmann::json::parse(cleared.body)["error"];
  EXPECT_EQ(failure.rfind("清除本机连接设置失败：", 0), 0u) << failure;
  // The message has to name the file that stayed behind, so the user knows what to remove by hand.
  EXPECT_NE(failure.find("tunnel_key"), std::string::npos) << failure;
  s = state();
  EXPECT_EQ(s["status"], "清除本机连接设置失败");
  EXPECT_EQ(s["error"], failure);
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["paired"], false);  // no state.json left to load
  EXPECT_TRUE(hasLogLine(s, failure));
  EXPECT_FALSE(hasLogLine(s, "本机设置和服务器设备授权已清除。"));
  std::filesystem::remove_all(configFile("tunnel_key"));
}

TEST_F(UIServerTest, ClearRevokesAndRemovesWhateverTheServiceSays) {
  struct Case {
    const char* what;
    bool paired;
    bool serviceRefuses;
    std::string log;
    bool warning;
  } cases[] = {
      {"paired", true, false, "本机设置和服务器设备授权已清除。", false},
      {"service refuses", true, true, "服务器授权无法撤销（可能已经失效）；本机连接设置已清除。", true},
      {"not paired", false, false, "本机设置和服务器设备授权已清除。", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<test::SimDevice> d;
    if (c.paired) d = pairDevice();
    // For the paired cases this run blocks until it is cancelled, so clear is tried with a
    // connector that is really running and has to be stopped first.
    auto fake = std::make_shared<FakeConnector>();
    startUI(FakeConnector::parts(fake));
    if (c.paired) {
      ASSERT_EQ(call("POST", "api/connect", "{}").status, 202);
    }
    sim().clearRequests();
    // The service answers the revocation with 500. The clear must still succeed locally and only
    // add a warning, or a device that the service cannot revoke could never be reset.
    if (c.serviceRefuses) sim().script("device", {.status = 500, .body = "{\"error\":\"down\"}"});

    HttpReply r = call("POST", "api/clear", "{}");
    EXPECT_EQ(r.status, 200);
    auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply.contains("warning"), c.warning);
    if (c.warning) {
      EXPECT_EQ(reply["warning"], "旧服务器授权已经失效或无法访问；本机设置仍已清除，可以重新配对。");
    }

    auto deletes = sim().requests("/device");
    // A clear without a pairing has nothing to revoke and must not contact the service at all.
    // With one, a refusal is not tried again.
    EXPECT_EQ(deletes.size(), c.paired ? 1u : 0u);
    if (c.paired && !c.serviceRefuses) {
      EXPECT_FALSE(sim().device(d->deviceId));
    }
    for (const char* f : {"state.json", "tunnel_key", "host_key", "connector.pid"}) {
      EXPECT_FALSE(std::filesystem::exists(configFile(f))) << f;
    }
    auto s = state();
    EXPECT_EQ(s["status"], "连接设置已清除");
    EXPECT_EQ(s["paired"], false);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["busy"], false);
    // Two forms of "nothing" stand side by side: workspace stays in the state as null, while
    // deviceName is left out altogether. A reader of this JSON has to cope with both.
    EXPECT_EQ(s["workspace"], nullptr);
    EXPECT_FALSE(s.contains("deviceName"));
    EXPECT_TRUE(hasLogLine(s, c.log));
    EXPECT_FALSE(state_->resumeOnClose);
    // The cancelled connector's end does not overwrite what clear reported.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(state()["status"], "连接设置已清除");
    server_->shutdown();
    // Scripted replies would otherwise outlast the case that set them and answer for the service
    // in the next one.
    sim().clearScripts();
  }
}

TEST_F(UIServerTest, LegacyPairingIsRemovedAtStart) {
  pairDevice();
  auto saved = decodeState(test::readFile(configFile("state.json")));
  ASSERT_TRUE(saved);
  // A saved pairing without a management token is what counts as legacy. The rest of the file
  // stays valid, so the start has to decide on this field and not on a decoding error.
  saved->ManagementToken.clear();
  std::ofstream(configFile("state.json"), std::ios::trunc) << encodeState(*saved);
  // The number lies above the highest process id Linux hands out, so stopping the recorded
  // background connector cannot hit a real process. The file must be removed all the same.
  std::ofstream(configFile("connector.pid")) << "999999999";
  sim().clearRequests();

  startUI();
  for (const char* f : {"state.json", "tunnel_key", "host_key", "connector.pid"}) {
    EXPECT_FALSE(std::filesystem::exists(configFile(f))) << f;
  }
  auto s = state();
  EXPECT_EQ(s["status"], "旧版连接需要重新配对");
  EXPECT_EQ(s["paired"], false);
  EXPECT_TRUE(hasLogLine(s, "已安全清除旧版连接器设置；请在网页生成一个新的配对码。"));
  // The clean-up is purely local: the service hears nothing of it, and the page asks for a new
  // code instead.
  EXPECT_TRUE(sim().requests().empty());
}

TEST_F(UIServerTest, ChooseFolderPassesTheDialogsAnswer) {
  std::mutex mu;
  std::vector<std::string> initials;
  UIHandlerParts parts;
  // Runs on a thread of the server, hence the lock around the list. The answer depends only on the
  // initial folder, which lets one function play both the choice and the cancelled dialog.
  parts.chooseFolder = [&](const std::string& initial) -> Result<std::string> {
    std::lock_guard lock(mu);
    initials.push_back(initial);
    if (initial == "/cancel") return Error("没有选择文件夹");
    return std::string("/home/u/我的 项目");
  };
  startUI(parts);
  // The name in the reply is the last component of the path, blanks included: /home/u/我的 项目 gives
  // 我的 项目.
  EXPECT_EQ(call("POST", "api/choose-folder", R"({"initial":" /start "})").body,
            nlohmann::json({{"name", "我的 项目"}, {"path", "/home/u/我的 项目"}}).dump() + "\n");
  HttpReply r = call("POST", "api/choose-folder", R"({"initial":"/cancel"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"没有选择文件夹\"}\n");
  EXPECT_EQ(call("GET", "api/choose-folder", "").status, 200);  // no body: no initial folder
  EXPECT_EQ(call("POST", "api/choose-folder", "{bad").status, 200);
  // A NUL would cut the folder short in the dialog's arguments: no initial folder then.
  EXPECT_EQ(call("POST", "api/choose-folder", R"({"initial":"/start\u0000--help"})").status, 200);
  // The initial folder reaches the dialog untrimmed, unlike a workspace's path. A missing body,
  // broken JSON and a NUL all turn into an empty text, because a wrong starting folder is no
  // reason to refuse the dialog.
  EXPECT_EQ(initials, (std::vector<std::string>{" /start ", "/cancel", "", "", ""}));
  EXPECT_EQ(state()["logs"], nullptr);
}

TEST_F(UIServerTest, ShutdownWaitsForAnOpenFolderDialog) {
  std::promise<void> entered, release;
  // The function is copied along with the handler parts, so what it captures must be copyable. A
  // shared_future is, a plain future is not.
  auto releaseFuture = release.get_future().share();
  UIHandlerParts parts;
  parts.chooseFolder = [&, releaseFuture](const std::string&) -> Result<std::string> {
    entered.set_value();
    releaseFuture.wait();
    return std::string("/srv/p");
  };
  startUI(parts);
  auto request = std::async(std::launch::async, [&] { return call("POST", "api/choose-folder", "{}"); });
  // Waits until the handler is inside the dialog. A shutdown started earlier could refuse the
  // request and would prove nothing about waiting.
  entered.get_future().wait();
  // An idle connection does not hold the shutdown up.
  UniqueFd idle = loopbackConnection(server_->port());
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(100ms);

  auto shutdown = std::async(std::launch::async, [&] { server_->shutdown(); });
  // The shutdown must still be blocked after half a second, because the dialog is open. It may
  // finish only after the release below, and the request then gets its full answer even though the
  // shutdown began before it was ready.
  EXPECT_EQ(shutdown.wait_for(500ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  HttpReply r = request.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"p\",\"path\":\"/srv/p\"}\n");
  // The listener is closed: nothing new is served.
  EXPECT_EQ(rawExchange(server_->port(), "GET / HTTP/1.1\r\n\r\n", 1s), "");
}

TEST_F(UIServerTest, AnotherAccountIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  startUI();
  auto asNobody =
      test::runCommand({.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s",
                                 "-o", "/dev/null", "-w", "%{http_code}", url("api/state")}});
  // curl prints 000 when no HTTP reply came at all.
  EXPECT_EQ(asNobody.out, "000");  // the connection is closed without a reply
  // The same address works for the server's own account, so the closed connection above is due to
  // who asked and not to a server that is down.
  EXPECT_EQ(call("GET", "api/state").status, 200);
}

// curl as a local program or a browser's request sends it: the status and the body.
struct UICurlReply {
  std::string status;
  std::string body;
};
// The -w format puts a newline and the status after the body, and the split is made at the last
// newline. A body {"ok":true} with its own newline therefore keeps it: only the final line, 200,
// is cut off. The given options come after the defaults, so a later -w replaces this one.
UICurlReply curlUI(const std::vector<std::string>& options, const std::string& url) {
  std::vector<std::string> argv{"curl", "-s", "-m", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  auto r = test::runCommand({.argv = argv});
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {r.out, ""};
  return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

// DNS rebinding: a page of a name that resolves to 127.0.0.1 is same-origin to itself and
// reaches the listener; only the Host header tells it apart.
TEST_F(UIServerTest, OnlyTheListenersOwnHostIsServed) {
  test::SimDevice d = pairDevice();
  startUI();
  const std::string port = std::to_string(server_->port());
  // A neighbouring port that is valid but not the listener's. At 65535 adding one would leave the
  // port range, so 1 is taken.
  const std::string other = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
  const std::string misdirected = "421 misdirected request\n";
  struct Case {
    std::vector<std::string> options;
    std::string url;
    std::string status;
  } cases[] = {
      {{"--resolve", "evil.example:" + port + ":127.0.0.1"},
       "http://evil.example:" + port + base_ + "api/state",
       "421"},
      {{"--resolve", "evil.example:" + port + ":127.0.0.1"},
       "http://evil.example:" + port + base_ + "api/clear",
       "421"},
      {{"-H", "Host: evil.example:" + port}, url("api/state"), "421"},
      {{"-H", "Host: evil.example:" + port, "-X", "POST", "--data-binary", "{}"}, url("api/clear"), "421"},
      {{"-H", "Host: evil.example:" + port}, url(""), "421"},
      {{"-H", "Host: 127.0.0.1:" + other}, url("api/state"), "421"},
      {{"-H", "Host: 127.0.0.1"}, url("api/state"), "421"},
      {{"-H", "Host: localhost.evil.example:" + port}, url("api/state"), "421"},
      {{"-H", "Host: 127.0.0.1:" + port + "0"}, url("api/state"), "421"},
      {{"--http1.0", "-H", "Host:"}, url("api/state"), "421"},  // no Host at all
      {{}, url("api/state"), "200"},
      {{"-H", "Host: localhost:" + port}, url("api/state"), "200"},
      {{"--resolve", "localhost:" + port + ":127.0.0.1"},
       "http://localhost:" + port + base_ + "api/state",
       "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + (c.options.empty() ? "" : c.options.back()));
    UICurlReply r = curlUI(c.options, c.url);
    EXPECT_EQ(r.status, c.status);
    if (c.status == "421") {
      EXPECT_EQ(r.body, misdirected);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["paired"], true) << r.body;
    }
  }
  // Nothing was cleared.
  EXPECT_TRUE(sim().requests("/device").empty());
  // Two of the refused requests were aimed at api/clear, so the surviving file shows that the
  // refusal came before the route ran.
  EXPECT_TRUE(std::filesystem::exists(configFile("state.json")));
  EXPECT_EQ(state()["logs"].size(), 1u);  // the start-up line only
}

// A page of another site may send simple requests (a text/plain POST, an image's GET)
// without asking first; the browser marks them, and no route that reads or acts answers.
TEST_F(UIServerTest, CrossSiteRequestsAreRefused) {
  test::SimDevice d = pairDevice();
  startUI();
  sim().clearRequests();
  const std::string port = std::to_string(server_->port());
  const std::string other = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
  // A text/plain body is one that a browser sends to another site without a preflight, so the
  // server cannot count on having been asked first.
  const std::string text = "Content-Type: text/plain";
  // An origin has to match in scheme, host and port together: https on the right port is refused
  // just like http on another port. Either header is enough for a refusal, since the cases include
  // ones that send only Origin and ones that send only Sec-Fetch-Site.
  struct Case {
    std::vector<std::string> options;
    std::string route;
  } refused[] = {
      {{"-H", "Origin: http://evil.example"}, "api/state"},
      {{"-H", "Sec-Fetch-Site: cross-site"}, "api/clear"},  // an <img> on another site
      {{"-H", "Sec-Fetch-Site: same-site"}, "api/clear"},   // a page on another local port
      {{"-H", "Origin: http://evil.example", "-H", "Sec-Fetch-Site: cross-site", "-H", text, "--data-binary",
        R"({"code":"X"})"},
       "api/connect"},
      {{"-H", "Origin: http://127.0.0.1:" + other, "-H", text, "--data-binary", R"({"path":"/tmp"})"},
       "api/workspace"},
      {{"-H", "Origin: http://localhost:" + other, "-X", "POST"}, "api/clear"},
      {{"-H", "Origin: null", "-X", "POST"}, "api/disconnect"},
      {{"-H", "Origin: https://127.0.0.1:" + port, "-H", text, "--data-binary", "{}"}, "api/clear"},
      {{"-H", "Origin: http://evil.example", "-X", "OPTIONS"}, "api/connect"},  // a preflight
      {{"-H", "Origin: http://evil.example", "-H", text, "--data-binary", "{}"}, "api/choose-folder"},
      {{"-H", "Origin: http://evil.example", "-H", text, "--data-binary", R"({"phoneCode":"ABCD"})"},
       "api/discover-phone"},
  };
  for (const auto& c : refused) {
    // Index 1 is the first header's text; it exists because each refused case begins with -H and a
    // value. The allowed list further down has a case without options, so there the index is
    // guarded.
    SCOPED_TRACE(c.route + " " + c.options[1]);
    UICurlReply r = curlUI(c.options, url(c.route));
    EXPECT_EQ(r.status, "403");
    EXPECT_EQ(r.body, "{\"error\":\"Forbidden\"}\n");
  }
  // No refused route got far enough to contact the service, neither to redeem a code nor to revoke
  // the device.
  EXPECT_TRUE(sim().requests().empty());
  EXPECT_TRUE(std::filesystem::exists(configFile("state.json")));
  auto s = state();
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["logs"].size(), 1u);  // the start-up line only

  // Refused on its header: a body that never comes is not waited for.
  const auto start = std::chrono::steady_clock::now();
  std::string reply = rawExchange(server_->port(),
                                  "POST " + base_ + "api/connect HTTP/1.1\r\n" + hostLine() +
                                      "Origin: http://evil.example\r\nContent-Type: text/plain\r\n"
                                      "Content-Length: 100000\r\n\r\n",
                                  3s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // The page's own requests, and a local client that names no origin.
  struct Allowed {
    std::vector<std::string> options;
    std::string route;
    std::string contentType;
  } allowed[] = {
      {{"-H", "Origin: http://127.0.0.1:" + port, "-H", "Sec-Fetch-Site: same-origin"},
       "api/state",
       "application/json"},
      {{"-H", "Origin: http://localhost:" + port}, "api/state", "application/json"},
      {{"-H", "Sec-Fetch-Site: none"}, "api/state", "application/json"},
      {{"-H", "Sec-Fetch-Site: same-origin", "-H", "Origin: http://127.0.0.1:" + port, "-X", "POST"},
       "api/disconnect",
       "application/json"},
      {{}, "api/state", "application/json"},
      // The page and the icon hold nothing: the window's first navigation comes from its file.
      {{"-H", "Sec-Fetch-Site: cross-site"}, "", "text/html"},
      {{"-H", "Sec-Fetch-Site: cross-site"}, "icon.svg", "image/svg+xml"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.route + " " + (c.options.empty() ? "" : c.options[1]));
    std::vector<std::string> options = c.options;
    // curl uses the last -w it is given, so this one replaces curlUI's. The output is then, for
    // example, "application/json; charset=utf-8", a newline and 200, and curlUI's split returns
    // the content type as the body.
    options.insert(options.end(), {"-o", "/dev/null", "-w", "%{content_type}\n%{http_code}"});
    UICurlReply r = curlUI(options, url(c.route));
    EXPECT_EQ(r.status, "200");
    EXPECT_TRUE(r.body.starts_with(c.contentType)) << r.body;
  }
}

// A connection that announces a body and sends none keeps its slot only for the body's
// limit: a flood of them cannot keep the page from its state for long.
TEST_F(UIServerTest, StalledBodiesAreDroppedAndTheStateIsAnsweredAgain) {
  startUI();
  const int port = server_->port();
  std::vector<UniqueFd> stalled;
  // Six more than the server takes at once, so that the slots are all occupied and the state
  // request below has to wait for some of them to be dropped.
  for (size_t i = 0; i < kUIMaxConnections + 6; ++i) {
    UniqueFd fd = loopbackConnection(port);
    ASSERT_TRUE(fd);
    // Announces 100 bytes and sends one. The header is complete, so the header's time limit no
    // longer applies and only the one for the body can end the connection.
    const std::string head = "POST " + base_ + "api/workspace HTTP/1.1\r\n" + hostLine() +
                             "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The descriptors are kept open on purpose. Closing them here would free the slots at once,
    // and the server's own limit would not be tested.
    stalled.push_back(std::move(fd));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string stateRequest =
      "GET " + base_ + "api/state HTTP/1.1\r\n" + hostLine() + "Connection: close\r\n\r\n";
  // Each attempt gives up after a second and opens a new connection, so the first success marks
  // the moment a slot became free.
  EXPECT_TRUE(
      eventually([&] { return rawExchange(port, stateRequest, 1s).starts_with("HTTP/1.1 200 OK\r\n"); },
                 kUIBodyReadTimeout + 3s));
  // Every stalled request ended without an answer, none of them long after the limit.
  for (auto& fd : stalled) {
    pollfd p{fd.get(), POLLIN, 0};
    // The deadline is counted from the common start and not anew for each connection, so the last
    // one in the list gets no more time than the first.
    ASSERT_EQ(::poll(&p, 1, pollTimeoutMs(start + kUIBodyReadTimeout + 3s)), 1);
    char c;
    // Readable with nothing to read means closed (0) or reset (negative). A positive count would
    // be the first byte of a reply.
    EXPECT_LE(::recv(fd.get(), &c, 1, 0), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kUIBodyReadTimeout + 3s);
}

// A path, name or code with a NUL: the folder check and the system would see what stands
// before it, the service the whole text.
TEST_F(UIServerTest, TextsWithANulAreRefused) {
  // Counted on the server's threads and read on the test's, hence atomic. It has to stay at zero:
  // the text must be refused before a search starts.
  std::atomic<int> searches{0};
  UIHandlerParts parts;
  parts.discoverPhone = [&](const std::string&,
                            std::chrono::steady_clock::time_point) -> Result<relayConfig> {
    ++searches;
    return Error("没有发现手机网关");
  };
  startUI(parts);
  // A code the service would accept, so a 400 can only come from the NUL. The missing /redeem
  // request below confirms that the code never left the process.
  const std::string code = sim().issueCode(false);
  struct Case {
    std::string route, body;
  } unpaired[] = {
      {"api/connect", R"({"code":")" + code + R"(\u0000"})"},
      {"api/connect",
       R"({"code":")" + code + R"(","viaPhone":true,"phoneHost":"10.0.0.2\u0000","phoneCode":"AB"})"},
      {"api/discover-phone", R"({"phoneCode":"ABCD\u0000EF"})"},
  };
  for (const auto& c : unpaired) {
    HttpReply r = call("POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"请求无效。\"}\n") << c.body;
  }
  EXPECT_TRUE(sim().requests("/redeem").empty());
  EXPECT_EQ(searches, 0);
  // The workspace cases need a paired device, or they would end in 409 before their texts were
  // looked at. The pairing is read at start, so the server is restarted around it.
  server_->shutdown();

  test::SimDevice d = pairDevice();
  startUI();
  test::TempDir project;
  // The first path names an existing folder up to its NUL. A folder check that works on C strings
  // would accept it, while the service would be sent the longer text.
  Case paired[] = {
      {"api/workspace", R"({"path":")" + project.path() + R"(\u0000/../etc","name":"p"})"},
      {"api/workspace", R"({"path":")" + project.path() + R"(","name":"p\u0000q"})"},
  };
  for (const auto& c : paired) {
    HttpReply r = call("POST", c.route, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"请求无效。\"}\n") << c.body;
  }
  EXPECT_TRUE(sim().device(d.deviceId)->workspaces.empty());
  EXPECT_EQ(state()["busy"], false);
}

}  // namespace
}  // namespace halvane::uitest

namespace halvane::uitest {
namespace {

TEST_F(UIServerTest, DiscoveryReportsTheGatewayAndBlocksAConnect) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> codes;
  // Decides between a found gateway and a failure. It is changed by the test under mu, because the
  // search reads it on a server thread.
  bool answer = true;
  UIHandlerParts parts;
  parts.discoverPhone = [&, releaseFuture](
                            const std::string& code,
                            std::chrono::steady_clock::time_point deadline) -> Result<relayConfig> {
    // The handler passes a point in time about four seconds ahead. A little has passed by the time
    // it is measured here, so the remainder is at most 4 s and should still be above 3 s.
    const auto left = deadline - std::chrono::steady_clock::now();
    EXPECT_GT(left, 3s);
    EXPECT_LE(left, 4s);
    std::lock_guard lock(mu);
    codes.push_back(code);
    // Only the first search waits for the test, and it does so with mu held. That works because
    // the requests made meanwhile are refused before they get here; a second search let through
    // would block on the lock.
    if (codes.size() == 1) {
      entered.set_value();
      releaseFuture.wait();
    }
    if (!answer) return Error("没有发现手机网关");
    return relayConfig{"192.168.7.2", 32146, 32147, code, "Pixel"};
  };
  startUI(parts);
  auto first = std::async(std::launch::async, [&] {
    return call("POST", "api/discover-phone", R"({"phoneCode":" ab-cd-ef "})");
  });
  entered.get_future().wait();
  EXPECT_EQ(state()["busy"], true);
  // Busy: neither a connect nor a second discovery starts.
  HttpReply c = call("POST", "api/connect", R"({"code":"X"})");
  // A connect is refused with the text about a running connector even though only a discovery is
  // under way, whereas a second discovery gets the one about another request.
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, "{\"error\":\"连接器已经在运行。\"}\n");
  HttpReply d = call("POST", "api/discover-phone", R"({"phoneCode":"abcdef"})");
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.body, "{\"error\":\"连接器正在处理另一个请求。\"}\n");
  release.set_value();

  HttpReply r = first.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json(
                {{"host", "192.168.7.2"}, {"apiPort", 32146}, {"tunnelPort", 32147}, {"name", "Pixel"}}));
  // The request had " ab-cd-ef ": blanks and hyphens are dropped and the letters raised. The list
  // also has just one entry, so the refused discovery did not search.
  EXPECT_EQ(codes, std::vector<std::string>{"ABCDEF"});  // normalised before the search
  auto s = state();
  EXPECT_EQ(s["status"], "已发现手机网关");
  EXPECT_EQ(s["busy"], false);
  EXPECT_TRUE(hasLogLine(s, "正在自动发现手机网关……"));
  EXPECT_TRUE(hasLogLine(s, "已发现手机网关“Pixel”：192.168.7.2"));
  EXPECT_EQ(s["paired"], false);  // the gateway found is not stored

  {
    std::lock_guard lock(mu);
    answer = false;
  }
  // Being served at all shows that the first discovery gave the busy flag back. This search fails,
  // and the failure lands in the reply, the state's error and the log.
  r = call("POST", "api/discover-phone", R"({"phoneCode":"abcdef"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"没有发现手机网关\"}\n");
  s = state();
  EXPECT_EQ(s["status"], "未发现手机网关");
  EXPECT_EQ(s["error"], "没有发现手机网关");
  EXPECT_TRUE(hasLogLine(s, "手机网关发现失败：没有发现手机网关"));
}

TEST_F(UIServerTest, ConnectThroughAPhoneNeedsItsAddressAndCode) {
  startUI();
  // Both cases carry a code, so the phone's data alone causes the refusal: first an empty address,
  // then a port that is not a number.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"code":"C","viaPhone":true,"phoneHost":"","phoneCode":"abc"})", "请填写手机地址和手机网关配对码"},
      {R"({"code":"C","viaPhone":true,"phoneHost":"10.0.0.2:x","phoneCode":"abc"})", "手机 API 端口无效"},
  };
  for (const auto& c : cases) {
    HttpReply r = call("POST", "api/connect", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump() + "\n");
    auto s = state();
    EXPECT_EQ(s["status"], "配对失败");
    EXPECT_EQ(s["error"], c.error);
    // The address is checked before anything is sent, so the one-time code is not used up by a
    // typing mistake.
    EXPECT_TRUE(sim().requests().empty());
  }
}

}  // namespace
}  // namespace halvane::uitest

namespace halvane::uitest {
namespace {

// Pairing from the page through a gateway on a loopback port.
class UIPhonePairing : public UIServerTest {
 protected:
  void SetUp() override {
    UIServerTest::SetUp();
    gateway::installGatewayTransport();  // as the entry does before any mode
  }

  // The gateway works in front of this test's simulator and accepts only the given code. The
  // caller owns it and has to keep it for as long as pairing requests should get through.
  std::unique_ptr<test::FakePhoneGateway> startGateway(std::string code) {
    return std::make_unique<test::FakePhoneGateway>(sim(), std::move(code));
  }
};

TEST_F(UIPhonePairing, ConnectPairsThroughThePhoneAndKeepsItsCodeFromThePage) {
  auto gw = startGateway("ABCDEF");
  auto fake = std::make_shared<FakeConnector>();
  startUI(FakeConnector::parts(fake));
  // The address comes with blanks around it and a port inside, the code in small letters with
  // hyphens. The stored relay below must hold the cleaned forms.
  const std::string body = nlohmann::json{
      {"code", sim().issueCode()},
      {"persistent", true},
      {"viaPhone", true},
      {"phoneHost", " 127.0.0.1:" + std::to_string(gw->port()) + " "},
      {"phoneCode",
       "ab-cd-ef"}}.dump();
  HttpReply r = call("POST", "api/connect", body);
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return fake->runCount() == 1; }, 5s));
  ASSERT_TRUE(fake->runs[0].State.Relay);
  // The port typed with the address becomes the API port. The request has no field for the tunnel
  // port, so 32147 is filled in by the connector, and the name stays empty because no discovery
  // supplied one.
  EXPECT_EQ(*fake->runs[0].State.Relay, (relayConfig{"127.0.0.1", gw->port(), 32147, "ABCDEF", ""}));
  auto s = state();
  EXPECT_EQ(s["relay"], nlohmann::json({{"host", "127.0.0.1"}, {"name", ""}}));
  // Searches the whole state as text, so the phone's code would also be found in a log line or an
  // error and not only in the relay entry.
  EXPECT_EQ(s.dump().find("ABCDEF"), std::string::npos);
  auto saved = decodeState(test::readFile(configFile("state.json")));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Relay);

  // A wrong code: the gateway refuses and nothing is paired.
  HttpReply off = call("GET", "api/clear");
  // The clear is needed first: a connect for a paired device uses the saved pairing and ignores
  // the codes, so the wrong one would never be tried.
  ASSERT_EQ(off.status, 200);
  // The pairing code is fresh, and the gateway's code differs only in its last letter. The refusal
  // can therefore be traced to the phone's code alone.
  r = call("POST", "api/connect",
           nlohmann::json{{"code", sim().issueCode()},
                          {"viaPhone", true},
                          {"phoneHost", "127.0.0.1:" + std::to_string(gw->port())},
                          {"phoneCode", "ABCDEG"}}
               .dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(state()["status"], "配对失败");
  EXPECT_EQ(state()["paired"], false);
}

}  // namespace
}  // namespace halvane::uitest

namespace halvane::uitest {
namespace {

// An operation whose collaborator throws is answered 500 and ends there: the one operation
// at a time it held is given back, so the next request is served, not refused with 409.
TEST_F(UIServerTest, AnOperationThatThrowsLeavesTheUIFree) {
  std::atomic<int> searches{0};
  UIHandlerParts parts;
  parts.discoverPhone = [&](const std::string& code,
                            std::chrono::steady_clock::time_point) -> Result<relayConfig> {
    // Only the first search throws. The exception has to be caught on the server's side, since the
    // 500 is expected as a normal reply and the process goes on.
    if (++searches == 1) throw std::runtime_error("no memory for the search");
    return relayConfig{"192.168.7.2", 32146, 32147, code, "Pixel"};
  };
  startUI(parts);
  HttpReply failed = call("POST", "api/discover-phone", R"({"phoneCode":"abcdef"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(state()["busy"], false);
  // The identical request again: a flag left set by the exception would turn this into a 409, and
  // the search count would stay at 1.
  HttpReply again = call("POST", "api/discover-phone", R"({"phoneCode":"abcdef"})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(searches, 2);
  // Nor is any other operation refused: a connect with a code the service never issued
  // reaches the service and fails there.
  HttpReply connect = call("POST", "api/connect", R"({"code":"NEVER-ISSUED"})");
  // A 400 means the code was tried and rejected. A 409 would mean that the connect was turned away
  // because something still held the operation.
  EXPECT_EQ(connect.status, 400) << connect.body;
  EXPECT_EQ(state()["busy"], false);
}

}  // namespace
}  // namespace halvane::uitest
