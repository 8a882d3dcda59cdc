// --background with the real executable: the pid file while it runs, the progress lines in
// connector.log, never a prompt, and no pid file after any end.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "autostart/agent_text.h"
#include "autostart_modes_fixture.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(AutostartModesTest, BackgroundRunLogsToItsFileAndEndsCleanlyOnSigterm) {
  pairInto(dir_);
  TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background"));
  const std::string pidFile = dir_ + "/connector.pid", logFile = dir_ + "/connector.log";
  ASSERT_TRUE(eventually([&] { return readFile(pidFile) == std::to_string(bg.pid()); }, 10s));

  bool connected = eventually(
      [&] { return readFile(logFile).find("连接成功") != std::string::npos || !bg.running(); }, 60s);
  if (!bg.running() && bg.stderrText().find("此版本尚不支持连接") != std::string::npos) {
    GTEST_SKIP() << "the run mode is not built yet; this test waits on it";
  }
  ASSERT_TRUE(connected && bg.running()) << readFile(logFile);

  std::string log = readFile(logFile);
  EXPECT_NE(log.find("持久连接已启用；以后登录系统时会自动连接。"), std::string::npos) << log;
  // The lines are the diagnostic logger's, each with its date and time.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[0])) && log.substr(4, 1) == "/") << log;
  EXPECT_EQ(bg.stdoutText().find("配对码"), std::string::npos);  // never a prompt
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The persistent run installed the agent, naming this directory since it is not the default.
  AgentPlan agent = agentPlanFor(dir_, false);
  EXPECT_EQ(readFile(unitDir() + "/" + agent.unitName), systemdUnitText(agent));
  EXPECT_TRUE(fs::equivalent(unitDir() + "/default.target.wants/" + agent.unitName,
                             unitDir() + "/" + agent.unitName));
  EXPECT_EQ(fs::status(dir_ + "/Halvane-Connector").permissions() & fs::perms::all, fs::perms::owner_all);

  bg.sendSignal(SIGTERM);
  EXPECT_EQ(bg.waitFor(15s), 0);
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(AutostartModesTest, BackgroundWithoutADeviceFailsWithoutPromptOrPidFile) {
  CommandResult r = connector({"--background", "--config-dir", dir_}, "background");
  const std::string message = "尚未配对，请在 Halvane 生成一次性配对码后连接。";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
  // The logger's copy went to the log file, which the background mode made private.
  std::string log = readFile(dir_ + "/connector.log");
  EXPECT_NE(log.find(message), std::string::npos) << log;
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ + "/connector.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AutostartModesTest, BackgroundThatCannotWriteItsPidFileSaysSo) {
  std::ofstream(root_.file("blocker")) << "a file where the directory would go";
  CommandResult r = connector({"--background", "--config-dir", root_.file("blocker/cfg")}, "background");
  EXPECT_EQ(r.status, 1);
  // Once, bare: the log file is not open yet, so the logger would only repeat it.
  EXPECT_TRUE(r.err.starts_with("无法记录后台进程：open ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// The service removed the device: the background run stops with a line that says to pair
// again and the status that the unit does not restart; later starts (every login) end at
// once without asking the service, until a new pairing.
TEST_F(AutostartModesTest, BackgroundRunOfARemovedDeviceStopsUntilPairedAgain) {
  const std::string id = pairInto(dir_);
  sim_.removeDevice(id);
  const std::string logFile = dir_ + "/connector.log";
  CommandResult first = connector({"--background", "--config-dir", dir_}, "background");
  EXPECT_EQ(first.status, 4) << first.err;
  std::string log = readFile(logFile);
  EXPECT_NE(log.find("后台连接已停止"), std::string::npos) << log;
  EXPECT_NE(log.find("--persistent 重新配对"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
  AgentPlan agent = agentPlanFor(dir_, false);
  EXPECT_NE(systemdUnitText(agent).find("RestartPreventExitStatus=SIGKILL 4\n"), std::string::npos);

  sim_.clearRequests();
  CommandResult again = connector({"--background", "--config-dir", dir_}, "background-again");
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_EQ(readFile(logFile), log);  // quietly: the log already says why

  // A new pairing into the folder clears the mark: the next start runs.
  pairInto(dir_);
  TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background-paired"));
  EXPECT_TRUE(eventually(
      [&] { return readFile(logFile).find("连接成功") != std::string::npos || !bg.running(); }, 60s))
      << readFile(logFile);
  EXPECT_TRUE(bg.running()) << readFile(logFile);
  bg.sendSignal(SIGTERM);
  EXPECT_EQ(bg.waitFor(15s), 0);
}

// The service removed the device while its background run was connected: from then on the
// tunnel refuses the device (sshd its key, the WebSocket endpoint its credentials). The run
// asks the service, learns that the device is gone and stops as a start would, instead of
// retrying for ever.
TEST_F(AutostartModesTest, ConnectedBackgroundRunStopsOnceItsDeviceIsRemoved) {
  struct Case {
    const char* what;
    bool directSsh;  // sshd refuses the key; the WebSocket way fails for another reason
  };
  for (const Case& c : {Case{"sshd refuses the key", true}, Case{"the WebSocket endpoint refuses", false}}) {
    SCOPED_TRACE(c.what);
    sim_.directSsh(c.directSsh);
    const std::string id = pairInto(dir_);
    const std::string logFile = dir_ + "/connector.log";
    TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background-removed"));
    ASSERT_TRUE(eventually(
        [&] { return readFile(logFile).find("连接成功") != std::string::npos || !bg.running(); }, 60s))
        << readFile(logFile);
    ASSERT_TRUE(bg.running()) << readFile(logFile);

    if (c.directSsh) {
      WebSocketScript failing;
      failing.rejectStatus = 502;
      failing.rejectBody = "bad gateway";
      failing.count = 1000;
      sim_.scriptWebSocket(failing);
    }
    sim_.removeDevice(id);
    sim_.dropConnections();
    auto status = bg.waitFor(60s);
    ASSERT_TRUE(status.has_value()) << readFile(logFile);
    EXPECT_EQ(*status, 4) << readFile(logFile);
    std::string log = readFile(logFile);
    EXPECT_NE(log.find("后台连接已停止"), std::string::npos) << log;
    EXPECT_NE(log.find("--persistent 重新配对"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_ + "/device_removed"));
    EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));

    sim_.clearScripts();
    sim_.directSsh(true);
    fs::remove_all(dir_);
  }
}

// A run that cannot reach the tunnel server writes each failure once in its log, not once as
// a diagnostic and again as a progress line.
TEST_F(AutostartModesTest, BackgroundLogHoldsEachFailureOnce) {
  pairInto(dir_);
  sim_.sshdStop();
  sim_.directSsh(false);
  TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background-offline"));
  const std::string logFile = dir_ + "/connector.log";
  ASSERT_TRUE(eventually([&] { return readFile(logFile).find("后自动重试") != std::string::npos; }, 60s))
      << readFile(logFile) << bg.stderrText();
  bg.sendSignal(SIGTERM);
  EXPECT_EQ(bg.waitFor(15s), 0);
  std::string log = readFile(logFile);
  EXPECT_EQ(log.find("隧道已断开"), std::string::npos) << log;
  sim_.sshdStart();
}

}  // namespace
}  // namespace halvane::test

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

// A second connector of one folder would take the reverse port from the first for ever; it
// names the running one and ends, and the first keeps its tunnel. Once the first has ended,
// a new run connects.
TEST_F(AutostartModesTest, SecondConnectorOfOneFolderEndsAtOnceNamingTheFirst) {
  pairInto(dir_);
  TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background"));
  const std::string pidFile = dir_ + "/connector.pid", logFile = dir_ + "/connector.log";
  ASSERT_TRUE(eventually(
      [&] { return readFile(logFile).find("连接成功") != std::string::npos || !bg.running(); }, 60s));
  ASSERT_TRUE(bg.running()) << bg.stderrText() << readFile(logFile);
  const std::string firstPid = std::to_string(bg.pid());

  struct Second {
    const char* what;
    std::vector<std::string> args;
  };
  for (const Second& second : {Second{"terminal run", {"--config-dir", dir_}},
                               Second{"second background run", {"--background", "--config-dir", dir_}}}) {
    const auto started = std::chrono::steady_clock::now();
    CommandResult r = connector(second.args, "second");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << second.what;
    EXPECT_EQ(r.status, 1) << second.what << ": " << r.out << r.err;
    // The line itself, not under a prefix that calls it a failure to take the lock.
    EXPECT_EQ(r.err.rfind("此设备的连接器已在运行（进程 " + firstPid + "）", 0), 0u)
        << second.what << ": " << r.err;
    EXPECT_EQ(r.out.find("连接成功"), std::string::npos) << second.what << ": " << r.out;
    EXPECT_EQ(readFile(pidFile), firstPid) << second.what;  // the first one's file stays
  }
  EXPECT_TRUE(bg.running());
  // The first run lost nothing to the refused ones.
  EXPECT_EQ(readFile(logFile).find("隧道已断开"), std::string::npos) << readFile(logFile);

  bg.sendSignal(SIGTERM);
  ASSERT_EQ(bg.waitFor(15s), 0);
  ProcessSpec next;
  next.argv = {HALVANE_CONNECTOR_EXE, "--config-dir", dir_};
  next.env = env();
  next.name = "next";
  TestProcess after(std::move(next));
  EXPECT_TRUE(eventually(
      [&] { return after.stdoutText().find("连接成功") != std::string::npos || !after.running(); }, 60s));
  EXPECT_TRUE(after.running()) << after.stdoutText() << after.stderrText();
  after.sendSignal(SIGTERM);
  EXPECT_EQ(after.waitFor(15s), 0);
}

}  // namespace
}  // namespace halvane::test

namespace halvane::test {
namespace {

using namespace std::chrono_literals;

// --status through its four states; a script reads the exit status: 0 only while connected.
TEST_F(AutostartModesTest, StatusSaysWhetherTheFoldersConnectorRunsAndIsConnected) {
  const std::string logLine = "日志：" + dir_ + "/connector.log\n";
  CommandResult none = connector({"--status", "--config-dir", dir_}, "status");
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_NE(none.out.find("尚未配对"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("连接器：未运行\n"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find(logLine), std::string::npos) << none.out;

  pairInto(dir_);
  CommandResult idle = connector({"--status", "--config-dir", dir_}, "status");
  EXPECT_EQ(idle.status, 1) << idle.out << idle.err;
  EXPECT_NE(idle.out.find("连接器：未运行\n"), std::string::npos) << idle.out;

  TestProcess bg(backgroundSpec({"--config-dir", dir_}, "background"));
  const std::string logFile = dir_ + "/connector.log";
  ASSERT_TRUE(eventually(
      [&] { return readFile(logFile).find("连接成功") != std::string::npos || !bg.running(); }, 60s));
  ASSERT_TRUE(bg.running()) << bg.stderrText() << readFile(logFile);
  const std::string recognised = "已识别设备：";
  const std::string out = bg.stdoutText();
  const auto at = out.find(recognised);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string name = out.substr(at + recognised.size(), out.find('\n', at) - at - recognised.size());

  CommandResult up = connector({"--status", "--config-dir", dir_}, "status");
  EXPECT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("设备：" + name + "\n"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("连接器：正在运行（后台，进程 " + std::to_string(bg.pid()) + "）"), std::string::npos)
      << up.out;
  EXPECT_NE(up.out.find("连接状态：已连接，自 "), std::string::npos) << up.out;
  EXPECT_NE(up.out.find(logLine), std::string::npos) << up.out;
  EXPECT_TRUE(bg.running());  // looking changed nothing

  bg.sendSignal(SIGTERM);
  ASSERT_EQ(bg.waitFor(15s), 0);
  CommandResult down = connector({"--status", "--config-dir", dir_}, "status");
  EXPECT_EQ(down.status, 1) << down.out << down.err;
  EXPECT_NE(down.out.find("连接器：未运行\n"), std::string::npos) << down.out;
  EXPECT_EQ(down.out.find("已连接"), std::string::npos) << down.out;
}

}  // namespace
}  // namespace halvane::test
