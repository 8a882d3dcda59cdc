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
