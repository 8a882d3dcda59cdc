// The connector started without a code on a desktop: it serves its page, opens it in an
// app window (Debian's chromium, headless, through tests/browser/app_window.sh) and the
// test drives that very page over the DevTools protocol, against the service simulator,
// with the real OpenSSH client as the service's client.
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "browser_driver.h"
#include "connector_sandbox.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that is still there: not gone and not a zombie waiting for a parent that is
// not this test.
bool alive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string commandLine(pid_t pid) {
  std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) c = c == '\0' ? ' ' : c;
  return line;
}

// Kills a process that this test caused but did not start itself (the browser the
// connector started, the background connector it handed over to), by its recorded pid,
// and only while that pid still names such a process.
void killStray(pid_t pid, const std::string& mark) {
  if (pid > 1 && alive(pid) && commandLine(pid).find(mark) != std::string::npos) ::kill(pid, SIGKILL);
}

pid_t pidIn(const std::string& file) {
  const std::string text = readFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

class UIBrowserTest : public ConnectorSandboxTest {
 protected:
  UIBrowserTest() {
    fs::create_directories(windowDir());
    fs::create_directories(root_.file("bin"));
    fs::create_directories(folder());
    // The folder dialog: prints the folder it was told to, as the user picking it would.
    const std::string zenity = root_.file("bin/zenity");
    std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$HALVANE_TEST_WINDOW_DIR/zenity.args\"\n"
                             "printf '%s\\n' \"$HALVANE_TEST_FOLDER\"\n";
    fs::permissions(zenity, fs::perms::owner_all);
  }

  ~UIBrowserTest() override {
    for (int n = 1; fs::exists(windowDir() + "/start-" + std::to_string(n) + ".pid"); ++n) {
      killStray(pidIn(windowDir() + "/start-" + std::to_string(n) + ".pid"), "chromium");
    }
    killStray(pidIn(dir_ + "/connector.pid"), "--background");
  }

  std::string windowDir() const { return root_.file("window"); }
  std::string folder() const { return root_.file("home/demo-project"); }
  std::string profile() const { return dir_ + "/ui-profile"; }
  int windowStarts() const {
    int n = 0;
    while (fs::exists(windowDir() + "/start-" + std::to_string(n + 1) + ".pid")) ++n;
    return n;
  }

  // The connector as a desktop start runs it: no code, a display, a browser to use.
  std::unique_ptr<TestProcess> startUi(const std::string& name = "ui") {
    // A profile keeps the DevTools port of the browser before; the driver must not find it.
    fs::remove(profile() + "/DevToolsActivePort");
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE, "--api", sim_.apiUrl(), "--config-dir", dir_};
    launch.env = env();
    launch.env["DISPLAY"] = ":99";
    launch.env["WAYLAND_DISPLAY"] = std::nullopt;
    launch.env["HALVANE_BROWSER"] = browserTestsDir() + "/app_window.sh";
    launch.env["HALVANE_TEST_WINDOW_DIR"] = windowDir();
    launch.env["HALVANE_TEST_FOLDER"] = folder();
    launch.env["PATH"] =
        root_.file("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    launch.name = name;
    return std::make_unique<TestProcess>(std::move(launch));
  }

  // Pairs through the page with a fresh code and waits for the green dot.
  void pairAndConnect(BrowserDriver& page, bool persistent) {
    page.waitFor("document.getElementById('log').textContent === '等待操作…'");
    if (persistent) page.click("persistentMode");
    page.fill("code", sim_.issueCode());
    page.click("connect");
    page.waitFor("document.getElementById('statusDot').className.includes('online')", 60s);
    EXPECT_EQ(page.text("statusText").rfind("连接成功", 0), 0u) << page.text("statusText");
  }

  SimDevice onlyDevice() {
    std::vector<SimDevice> devices = sim_.devices();
    if (devices.size() != 1)
      throw std::runtime_error("expected one device, got " + std::to_string(devices.size()));
    return devices.front();
  }

  int requestsTo(const std::string& method, const std::string& suffix) {
    int n = 0;
    for (const SimRequest& r : sim_.requests(suffix)) n += r.method == method;
    return n;
  }

  void screenshots(BrowserDriver& page) {
    const char* dir = std::getenv("HALVANE_UI_SCREENSHOTS");
    const std::string out = dir && *dir ? fs::absolute(dir).string() : root_.path();
    page.screenshot(out + "/ui-narrow.png", 400, 780, "dark");
    page.screenshot(out + "/ui-light.png", 820, 780, "light");
    page.screenshot(out + "/ui.png", 820, 780, "dark");  // last: the window's own size again
    EXPECT_GT(fs::file_size(out + "/ui.png"), 10000u);
  }
};

TEST_F(UIBrowserTest, TemporaryPairingConnectsRunsCommandsAddsAWorkspaceAndDisconnects) {
  auto ui = startUi();
  BrowserDriver page;
  const std::string url = page.attach(profile());

  // The window was asked for with exactly these arguments: a file of this user's that took it
  // on to the page, under a fresh random path that no process's command line shows.
  std::vector<std::string> args;
  std::ifstream argsFile(windowDir() + "/start-1.args");
  for (std::string line; std::getline(argsFile, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{48}/"))) << url;
  EXPECT_EQ(args[0], "--app=file://" + profile() + "/open-window.html");
  // Gone once the page was asked for.
  EXPECT_TRUE(eventually([&] { return !fs::exists(profile() + "/open-window.html"); }, 5s));
  const std::string secret = url.substr(url.size() - 49, 48);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    EXPECT_EQ(readFile(entry.path().string() + "/cmdline").find(secret), std::string::npos)
        << name << ": " << commandLine(std::stoi(name));
  }
  EXPECT_EQ(args[1], "--user-data-dir=" + profile());
  EXPECT_EQ(args[2], "--no-first-run");
  EXPECT_EQ(args[3], "--disable-sync");
  EXPECT_EQ(args[4], "--window-size=820,780");
  EXPECT_EQ(page.eval("document.title").get<std::string>(), "Halvane 连接器");
  EXPECT_EQ(page.text("statusText"), "等待连接");
  // The page and its icon are the ones compiled in, the version filled in.
  EXPECT_EQ(page.eval("document.querySelector('footer span').textContent").get<std::string>(),
            "Halvane Connector 0.4.5");
  EXPECT_TRUE(page.eval("document.querySelector('.logo img').naturalWidth > 0").get<bool>());

  pairAndConnect(page, false);
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));  // a temporary pairing is not saved

  // The service reaches this computer through the tunnel the page started.
  const SimDevice device = onlyDevice();
  EXPECT_FALSE(device.persistent);
  CommandResult r = sim_.sshCommand(device, "echo through-the-tunnel");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through-the-tunnel\n");

  // A project folder through the desktop's folder dialog.
  page.click("choose");
  page.waitFor("document.getElementById('folder').value !== ''");
  EXPECT_EQ(page.value("folder"), folder());
  EXPECT_EQ(page.value("workspaceName"), "demo-project");
  std::string zenityArgs = readFile(windowDir() + "/zenity.args");
  EXPECT_EQ(zenityArgs.rfind("--file-selection\n--directory\n", 0), 0u) << zenityArgs;
  page.click("addWorkspace");
  page.waitFor("!document.getElementById('workspaceResult').hidden");
  EXPECT_EQ(page.text("workspaceResult"), "已添加工作区：demo-project · " + folder());
  EXPECT_EQ(requestsTo("POST", "/workspaces"), 1);
  page.waitFor("document.getElementById('log').textContent.includes('工作区“demo-project”已添加')");
  page.waitFor("!document.getElementById('toast').classList.contains('show')", 10s);

  screenshots(page);

  page.click("disconnect");
  page.waitFor("document.getElementById('statusDot').className === 'dot'", 30s);
  EXPECT_EQ(page.text("statusText"), "已断开");
  const std::string log = page.text("log");
  for (const char* line : {"  正在连接 Halvane……", "  连接成功", "  工作区“demo-project”已添加："}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2}  ")));
  EXPECT_TRUE(page.eval("document.getElementById('disconnect').disabled").get<bool>());
  // The tunnel is gone with it.
  EXPECT_TRUE(
      eventually([&] { return sim_.sshCommand(device, "true", std::nullopt, 15s).status != 0; }, 20s));

  page.closeWindow();
  EXPECT_EQ(ui->waitFor(30s), 0) << ui->stderrText();
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
  EXPECT_EQ(windowStarts(), 1);
}

TEST_F(UIBrowserTest, PersistentPairingOutlivesTheWindowAndClearingRevokesIt) {
  auto ui = startUi();
  {
    BrowserDriver page;
    page.attach(profile());
    pairAndConnect(page, true);
    EXPECT_TRUE(onlyDevice().persistent);
    EXPECT_TRUE(fs::exists(dir_ + "/state.json"));
    page.closeWindow();
  }
  ASSERT_EQ(ui->waitFor(30s), 0) << ui->stderrText();

  // A background connector took over the connection.
  const std::string pidFile = dir_ + "/connector.pid";
  ASSERT_TRUE(eventually([&] { return pidIn(pidFile) > 0; }, 10s));
  const pid_t background = pidIn(pidFile);
  EXPECT_NE(background, ui->pid());
  EXPECT_TRUE(alive(background));
  EXPECT_NE(commandLine(background).find("--background"), std::string::npos) << commandLine(background);
  ASSERT_TRUE(eventually(
      [&] { return readFile(dir_ + "/connector.log").find("连接成功") != std::string::npos; }, 60s))
      << readFile(dir_ + "/connector.log");
  CommandResult r = sim_.sshCommand(onlyDevice(), "echo still-here");
  EXPECT_EQ(r.out, "still-here\n") << r.err;

  // The next desktop start takes the connection back before its page opens.
  ui = startUi("ui-again");
  BrowserDriver page;
  page.attach(profile());
  EXPECT_TRUE(eventually([&] { return !alive(background); }, 5s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(pidFile); }, 5s));
  page.waitFor("document.getElementById('statusText').textContent === '已读取持久连接设置'");
  EXPECT_EQ(page.value("code").rfind("已配对：", 0), 0u) << page.value("code");
  EXPECT_EQ(page.value("code"), "已配对：" + onlyDevice().deviceName);
  EXPECT_TRUE(page.eval("document.getElementById('code').readOnly").get<bool>());
  EXPECT_TRUE(
      page.eval("document.getElementById('persistentMode').classList.contains('active')").get<bool>());

  // Declined: nothing happens, not even a request.
  const std::string confirmText =
      "清除本机连接设置，并撤销 Halvane 上的这台设备？相关远程工作区会移除，对话会保留到本地 Chat。";
  page.answerConfirm(false);
  page.click("clear");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page.dialogs(),
            nlohmann::json::parse(R"([{"type":"confirm","message":")" + confirmText + "\"}]"));
  EXPECT_EQ(requestsTo("DELETE", "/device"), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/state.json"));
  EXPECT_EQ(page.value("code").rfind("已配对：", 0), 0u);

  // Accepted: the device is revoked at the service and its files are gone.
  page.answerConfirm(true);
  page.click("clear");
  page.waitFor("document.getElementById('statusText').textContent === '连接设置已清除'");
  for (const char* id : {"code", "phoneHost", "phoneCode", "folder", "workspaceName"}) {
    EXPECT_EQ(page.value(id), "") << id;
  }
  EXPECT_TRUE(page.eval("document.getElementById('temporaryMode').classList.contains('active')").get<bool>());
  EXPECT_FALSE(page.eval("document.getElementById('code').readOnly").get<bool>());
  for (const char* file : {"state.json", "tunnel_key", "host_key", "connector.pid"}) {
    EXPECT_FALSE(fs::exists(dir_ + "/" + file)) << file;
  }
  EXPECT_EQ(requestsTo("DELETE", "/device"), 1);
  EXPECT_TRUE(sim_.devices().empty());
  page.waitFor("document.getElementById('log').textContent.includes('本机设置和服务器设备授权已清除。')");

  // Nothing is left to hand over when this window closes.
  page.closeWindow();
  EXPECT_EQ(ui->waitFor(30s), 0) << ui->stderrText();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_EQ(windowStarts(), 2);
}

TEST_F(UIBrowserTest, ASecondStartEndsAtOnceAndThePageOutlivesItsServerQuietly) {
  auto ui = startUi();
  BrowserDriver page;
  page.attach(profile());
  page.waitFor("document.getElementById('log').textContent === '等待操作…'");

  auto second = startUi("ui-second");
  EXPECT_EQ(second->waitFor(10s), 0);
  EXPECT_EQ(second->stdoutText(), "");
  EXPECT_EQ(second->stderrText(), "");
  EXPECT_EQ(windowStarts(), 1);
  EXPECT_TRUE(ui->running());

  // The server dies under the page: it keeps asking, silently, and shows what it last knew.
  ui->sendSignal(SIGKILL);
  ui->waitFor(10s);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(page.dialogs(), nlohmann::json::array());
  EXPECT_FALSE(page.eval("document.getElementById('toast').classList.contains('show')").get<bool>());
  EXPECT_EQ(page.text("statusText"), "等待连接");
  EXPECT_EQ(page.text("log"), "等待操作…");
  EXPECT_EQ(page.eval("document.getElementById('statusDot').className").get<std::string>(), "dot");
}

}  // namespace
}  // namespace halvane::test
