// The executable's UI attempt: declining without a display or a browser, the window (a fake
// browser script stands in for it), the single-instance lock, the fallback to the terminal
// and the hand-over to a background connector when the window closes.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service_fixture.h"

namespace halvane::uitest {
namespace {

using namespace std::chrono_literals;
using svctest::exists;
using test::CommandResult;
using test::EnvOverrides;
using test::eventually;

// The window's stand-in: records its arguments (one per line) and the window file it was
// given (its mode, the page it forwards to), optionally asks the page's server for one
// route, waits while a hold file is missing, and ends with a chosen status.
constexpr const char* kFakeBrowser = R"sh(#!/bin/sh
printf '%s\n' "$@" >> "$FAKE_BROWSER_DIR/args"
file=$(printf '%s' "${1#--app=file://}" | sed 's/%20/ /g')
stat -c '%a' "$file" > "$FAKE_BROWSER_DIR/window-file-mode"
url=$(sed -n 's/.*location.replace("\([^"]*\)").*/\1/p' "$file")
printf '%s' "$url" > "$FAKE_BROWSER_DIR/page-url"
if [ -n "$FAKE_BROWSER_REQUEST" ]; then
  curl -s -o "$FAKE_BROWSER_DIR/reply" "${url}$FAKE_BROWSER_REQUEST"
fi
touch "$FAKE_BROWSER_DIR/opened"
while [ -n "$FAKE_BROWSER_HOLD" ] && [ ! -e "$FAKE_BROWSER_HOLD" ]; do sleep 0.05; done
exit "${FAKE_BROWSER_STATUS:-0}"
)sh";

std::vector<std::string> cmdlineOf(pid_t pid) {
  std::string raw = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool processAlive(pid_t pid) {
  // A zombie counts as gone: it was killed and waits only for its parent.
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class UIEntryTest : public svctest::ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    browserDir_ = home_.file("browser");
    std::filesystem::create_directories(browserDir_);
    browser_ = home_.file("fake-browser");
    std::ofstream(browser_) << kFakeBrowser;
    std::filesystem::permissions(browser_, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    // A background connector that a test left running is stopped by its pid.
    std::string pid = test::readFile(configFile("connector.pid"));
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  // A desktop session: a display and the fake browser.
  EnvOverrides desktopEnv(EnvOverrides extra = {}) const {
    EnvOverrides e = env();
    e["DISPLAY"] = ":99";
    e["WAYLAND_DISPLAY"] = std::nullopt;
    e["HALVANE_BROWSER"] = browser_;
    e["FAKE_BROWSER_DIR"] = browserDir_;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::vector<std::string> browserArgs() const {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(browserDir_ + "/args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::TempDir home_;
  std::string browserDir_;
  std::string browser_;
};

TEST_F(UIEntryTest, WithoutDisplayOrBrowserTheTerminalAsksForTheCode) {
  test::TempDir emptyPath;
  struct Case {
    const char* what;
    EnvOverrides env;
  } cases[] = {
      {"no display",
       {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"HALVANE_BROWSER", browser_}}},
      {"no browser", {{"DISPLAY", ":99"}, {"HALVANE_BROWSER", std::nullopt}, {"PATH", emptyPath.path()}}},
      {"browser variable naming nothing",
       {{"DISPLAY", ":99"}, {"HALVANE_BROWSER", home_.file("missing")}, {"PATH", emptyPath.path()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvOverrides e = env();
    for (auto& [k, v] : c.env) e[k] = v;
    // Asked persistent, made temporary by the service: the folder stays empty for the next case.
    const std::string code = sim().issueCode(false);
    CommandResult r =
        connector({"--api", sim().apiUrl(), "--config-dir", configDir(), "--pair-only", "--persistent"}, e,
                  code + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("请输入 Halvane 显示的一次性配对码：")) << r.out;
    // Declined before the lock: nothing of the UI was made.
    EXPECT_FALSE(exists(configFile("ui.lock")));
    EXPECT_FALSE(exists(browserDir_ + "/args"));
  }
}

TEST_F(UIEntryTest, DeclinedUIDoesNotStopTheBackgroundConnector) {
  pairDevice();
  test::ProcessSpec bg;
  bg.argv = {HALVANE_CONNECTOR_EXE, "--background", "--config-dir", configDir()};
  bg.env = env();
  bg.name = "background";
  test::TestProcess background(bg);
  ASSERT_TRUE(eventually([&] { return exists(configFile("connector.pid")); }, 10s));

  EnvOverrides e = env();
  e["DISPLAY"] = std::nullopt;
  e["WAYLAND_DISPLAY"] = std::nullopt;
  CommandResult r = connector({"--config-dir", configDir(), "--pair-only"}, e);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("已识别设备：")) << r.out;
  EXPECT_TRUE(background.running());
}

TEST_F(UIEntryTest, WindowRunsWithItsArgumentsAndTheAddressStaysSecret) {
  CommandResult r = connector({"--api", sim().apiUrl(), "--config-dir", configDir()},
                              desktopEnv({{"FAKE_BROWSER_REQUEST", "api/state"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto args = browserArgs();
  ASSERT_EQ(args.size(), 5u);
  // The window is given a file of this user's, not the page's address: a process listing
  // shows every account the browser's arguments.
  const std::string windowFile = configDir() + "/ui-profile/open-window.html";
  std::string windowURL = "file://" + windowFile;
  windowURL.replace(windowURL.find(' '), 1, "%20");  // the blank of "config dir"
  EXPECT_EQ(args[0], "--app=" + windowURL);
  EXPECT_EQ(test::readFile(browserDir_ + "/window-file-mode"), "600\n");
  EXPECT_FALSE(exists(windowFile));  // removed at the UI's end
  const std::string url = test::readFile(browserDir_ + "/page-url");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const std::string base = url.substr(url.find('/', 7));
  EXPECT_EQ(base.size(), 50u);
  for (const auto& arg : args) EXPECT_EQ(arg.find(base.substr(1, 48)), std::string::npos) << arg;
  EXPECT_EQ(args[1], "--user-data-dir=" + configDir() + "/ui-profile");
  EXPECT_EQ(args[2], "--no-first-run");
  EXPECT_EQ(args[3], "--disable-sync");
  EXPECT_EQ(args[4], "--window-size=820,780");
  EXPECT_EQ(svctest::modeOf(configDir() + "/ui-profile"), 0700u);
  EXPECT_EQ(svctest::modeOf(configFile("ui.lock")), 0600u);
  auto state = nlohmann::json::parse(test::readFile(browserDir_ + "/reply"));
  EXPECT_EQ(state["status"], "等待连接");
  // The secret part of the address is neither printed nor logged.
  EXPECT_EQ(r.err.find(base.substr(1, 48)), std::string::npos);
}

TEST_F(UIEntryTest, SecondStartOfTheSameDirectoryEndsAtOnce) {
  const std::string hold = home_.file("close-window");
  test::ProcessSpec first;
  first.argv = {HALVANE_CONNECTOR_EXE, "--api", sim().apiUrl(), "--config-dir", configDir()};
  first.env = desktopEnv({{"FAKE_BROWSER_HOLD", hold}});
  first.name = "first-ui";
  test::TestProcess ui(first);
  ASSERT_TRUE(eventually([&] { return exists(browserDir_ + "/opened"); }, 10s));

  const auto start = std::chrono::steady_clock::now();
  CommandResult second = connector({"--config-dir", configDir()}, desktopEnv());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(browserArgs().size(), 5u);  // no second window
  EXPECT_TRUE(ui.running());

  // Another directory has a lock of its own.
  const std::string otherHold = home_.file("close-other");
  std::ofstream(otherHold).close();
  CommandResult other = connector({"--config-dir", home_.file("other")}, desktopEnv());
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(browserArgs().size(), 10u);

  std::ofstream(hold).close();
  EXPECT_EQ(ui.waitFor(10s), 0);
}

TEST_F(UIEntryTest, FailedWindowFallsBackToTheTerminal) {
  const std::string code = sim().issueCode(false);
  // Asked persistent, made temporary by the service: nothing is saved, as before.
  CommandResult r =
      connector({"--api", sim().apiUrl(), "--config-dir", configDir(), "--pair-only", "--persistent"},
                desktopEnv({{"FAKE_BROWSER_STATUS", "3"}}), code + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("请输入 Halvane 显示的一次性配对码：")) << r.out;
  EXPECT_EQ(browserArgs().size(), 5u);
  // The lock was released before the terminal took over.
  CommandResult again = connector({"--config-dir", configDir()}, desktopEnv());
  EXPECT_EQ(browserArgs().size(), 10u);
}

TEST_F(UIEntryTest, ClosingHandsAPersistentPairingToTheBackgroundAndTheNextStartTakesItBack) {
  pairDevice();
  CommandResult r = connector({"--config-dir", configDir()}, desktopEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return !test::readFile(configFile("connector.pid")).empty(); }, 10s));
  const pid_t bg = std::stoi(test::readFile(configFile("connector.pid")));
  EXPECT_EQ(cmdlineOf(bg),
            (std::vector<std::string>{HALVANE_CONNECTOR_EXE, "--background", "--config-dir", configDir()}));
  ASSERT_TRUE(eventually(
      [&] { return test::readFile(configFile("connector.log")).find("连接成功") != std::string::npos; },
      20s));

  // The next UI start stops it before the window opens.
  const std::string hold = home_.file("close-window");
  test::ProcessSpec next;
  next.argv = {HALVANE_CONNECTOR_EXE, "--config-dir", configDir()};
  next.env = desktopEnv({{"FAKE_BROWSER_HOLD", hold}, {"FAKE_BROWSER_REQUEST", "api/disconnect"}});
  next.name = "next-ui";
  test::TestProcess ui(next);
  ASSERT_TRUE(eventually([&] { return exists(browserDir_ + "/opened"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !processAlive(bg); }, 5s));
  EXPECT_TRUE(eventually([&] { return !exists(configFile("connector.pid")); }, 5s));

  // After 断开 the window's close hands nothing over.
  std::ofstream(hold).close();
  EXPECT_EQ(ui.waitFor(10s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(configFile("connector.pid")));
}

// A window whose browser fails leaves the start to the terminal run; handing the device to a
// background connector as well would have two connectors serve it.
TEST_F(UIEntryTest, AFailedWindowHandsNothingOverAndTheTerminalRunServesAlone) {
  pairDevice();
  test::ProcessSpec start;
  start.argv = {HALVANE_CONNECTOR_EXE, "--config-dir", configDir()};
  start.env = desktopEnv({{"FAKE_BROWSER_STATUS", "3"}});
  start.name = "ui-then-terminal";
  test::TestProcess run(start);
  ASSERT_TRUE(run.waitForOutput("连接成功", 30s)) << run.stdoutText() << run.stderrText();
  EXPECT_EQ(browserArgs().size(), 5u);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(configFile("connector.pid"))) << "a background connector was started as well";
  EXPECT_EQ(run.terminate(), 0);
}

TEST_F(UIEntryTest, TemporaryOrNoPairingHandsNothingOver) {
  CommandResult r = connector({"--config-dir", configDir()}, desktopEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(configFile("connector.pid")));
}

}  // namespace
}  // namespace halvane::uitest
