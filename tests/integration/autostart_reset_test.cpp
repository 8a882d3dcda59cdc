// --reset with the real executable: the device is removed at the service simulator, only
// the files the reset keeps remain, and a pid file never gets a stranger killed.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "autostart/agent_text.h"
#include "autostart_modes_fixture.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kResetDone = "本机连接设置和 Halvane 设备授权已清除。\n";

void touch(const std::string& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(AutostartModesTest, ResetRemovesTheDeviceAtTheServiceAndLeavesOnlyWhatItKeeps) {
  std::string deviceId = pairInto(dir_);
  ASSERT_TRUE(hasDevice(deviceId));
  // What a persistent run and the UI leave besides the device's files.
  AgentPlan agent = agentPlanFor(dir_, false);
  fs::create_directories(unitDir() + "/default.target.wants");
  touch(unitDir() + "/" + agent.unitName);
  fs::create_symlink("../" + agent.unitName, unitDir() + "/default.target.wants/" + agent.unitName);
  touch(dir_ + "/Halvane-Connector");
  touch(dir_ + "/connector.log", "2024/01/01 00:00:00 earlier line\n");
  touch(dir_ + "/connector.log.1", "2023/12/31 00:00:00 older line\n");
  touch(dir_ + "/device_removed", "");
  touch(dir_ + "/ui.lock");
  fs::create_directories(dir_ + "/ui-profile");
  // Saves and copies killed before their rename: the token and the keys sit in these.
  for (const char* name : {"state.json", "tunnel_key", "host_key", "Halvane-Connector"}) {
    touch(dir_ + "/" + name + ".tmp0123456789abcdef", "secret");
  }
  touch(unitDir() + "/" + agent.unitName + ".tmpfedcba9876543210");
  sim_.clearRequests();

  CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kResetDone);
  EXPECT_FALSE(hasDevice(deviceId));
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requestsSeen(), (Seen{{"DELETE", "/pellum/api/connectors/device"}}));
  EXPECT_EQ(entriesOf(dir_), (std::set<std::string>{"ui.lock", "ui-profile"}));
  EXPECT_EQ(entriesOf(unitDir()), (std::set<std::string>{"default.target.wants"}));
  EXPECT_TRUE(entriesOf(unitDir() + "/default.target.wants").empty());
}

TEST_F(AutostartModesTest, ResetWithNothingSavedAsksNothingAndSaysSo) {
  CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "本机没有保存的配对，没有需要清除的内容。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(requestsSeen().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(AutostartModesTest, ResetThatCannotRemoveAKeySaysSo) {
  pairInto(dir_);
  // A directory where the key file belongs cannot be unlinked.
  fs::remove(dir_ + "/host_key");
  fs::create_directories(dir_ + "/host_key/inside");
  CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("清除本机连接设置失败："), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
}

// The files go whatever the service answers; what the user is told, and the status, follow
// what really happened at the service.
TEST_F(AutostartModesTest, ResetSaysWhetherTheServiceRemovedTheDevice) {
  ScriptedReply refuse;
  refuse.status = 500;
  refuse.body = R"({"error":"down for maintenance"})";
  ScriptedReply drop;
  drop.drop = true;
  struct Case {
    const char* what;
    std::optional<ScriptedReply> reply;  // none: the device is removed at the service first
    bool staysAtService;
  };
  const Case cases[] = {
      {"refused", refuse, true},
      {"connection dropped", drop, true},
      {"already removed there", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.clearScripts();
    const std::string deviceId = pairInto(dir_);
    const std::string name = sim_.device(deviceId)->deviceName;
    if (c.reply) {
      sim_.script("device", *c.reply);
    } else {
      sim_.removeDevice(deviceId);
    }
    CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
    EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
    EXPECT_FALSE(fs::exists(dir_ + "/tunnel_key"));
    EXPECT_EQ(hasDevice(deviceId), c.staysAtService);
    if (!c.staysAtService) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kResetDone);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("本机连接设置已清除，但未能通知 Halvane 移除设备“" + name + "”（"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("）。请在 Halvane 网页的设备列表中移除设备“" + name + "”。\n")) << r.err;
    EXPECT_EQ(r.err.find(kResetDone), std::string::npos);
    sim_.removeDevice(deviceId);
  }
}

TEST_F(AutostartModesTest, ResetLeavesAnUnrelatedProcessNamedByAStalePidFileAlive) {
  pairInto(dir_);
  ProcessSpec sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  sleeper.name = "sleep";
  TestProcess unrelated(sleeper);
  // A background connector crashed and its number went to this process since.
  touch(dir_ + "/connector.pid", std::to_string(unrelated.pid()) + "\n");

  CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(unrelated.waitFor(300ms)) << "the unrelated process was killed";
  EXPECT_TRUE(unrelated.running());
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
}

TEST_F(AutostartModesTest, ResetStopsTheBackgroundConnectorOfItsDirectoryOnly) {
  // Two real background connectors, each held in its pairing by a service that does not
  // answer: one for this directory, one for another.
  ScriptedReply hang;
  hang.hang = true;
  hang.count = 2;
  sim_.script("redeem", hang);
  const std::string other = root_.file("other");
  TestProcess mine(
      backgroundSpec({"--code", sim_.issueCode(), "--api", sim_.apiUrl(), "--config-dir", dir_}, "mine"));
  TestProcess theirs(
      backgroundSpec({"--code", sim_.issueCode(), "--api", sim_.apiUrl(), "--config-dir", other}, "theirs"));
  auto pidFileNames = [](const std::string& dir, pid_t pid) {
    return readFile(dir + "/connector.pid") == std::to_string(pid);
  };
  ASSERT_TRUE(eventually([&] { return pidFileNames(dir_, mine.pid()); }, 10s));
  ASSERT_TRUE(eventually([&] { return pidFileNames(other, theirs.pid()); }, 10s));

  CommandResult r = connector({"--reset", "--config-dir", dir_}, "reset");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mine.waitFor(5s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(dir_ + "/connector.pid"));
  EXPECT_TRUE(theirs.running());
  EXPECT_TRUE(pidFileNames(other, theirs.pid()));
}

}  // namespace
}  // namespace halvane::test
