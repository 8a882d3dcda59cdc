// The executable copy, the Linux login agent on the disk, and the removal of a pairing's
// local traces. HOME and XDG_CONFIG_HOME point into a scratch directory: nothing of the real
// user is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "autostart/agent_text.h"
#include "autostart/autostart.h"
#include "autostart/constants.h"
#include "autostart_fixtures.h"
#include "core/files.h"
#include "executor_test_support.h"
#include "test_process.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using testing_autostart::Child;
using testing_autostart::exists;
using testing_autostart::writeText;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CopyExecutableTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(CopyExecutableTest, SpellingsOfTheSameFileCopyNothing) {
  // Where the source does not exist, any attempt to open it would fail, so success shows
  // that nothing was tried; where it does, the copy keeps its inode (no rename over it).
  const std::string copy = tmp_.file("Halvane-Connector");
  writeText(copy, "running");
  fs::create_symlink(copy, tmp_.file("via-symlink"));
  fs::create_hard_link(copy, tmp_.file("via-hard-link"));
  fs::create_directories(tmp_.file("a/b"));
  const ino_t inode = inodeOf(copy);
  struct Case {
    std::string src, dst;
  } cases[] = {
      {tmp_.file("absent"), tmp_.file("absent")},
      {tmp_.file("a/./b//absent"), tmp_.file("a/b/x/../absent")},
      {tmp_.file("via-symlink"), copy},
      {tmp_.file("via-hard-link"), copy},
      {tmp_.file("a/b/../../Halvane-Connector"), copy},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(copyConnectorExecutable(c.src, c.dst)) << c.src;
    EXPECT_EQ(inodeOf(c.dst), inodeOf(c.src)) << c.src;
  }
  EXPECT_FALSE(exists(tmp_.file("absent")));
  EXPECT_EQ(inodeOf(copy), inode);
  EXPECT_EQ(*readFile(copy), "running");
}

TEST_F(CopyExecutableTest, OtherLetterCaseOnACaseSensitiveVolumeIsAnotherFile) {
  // Linux file systems tell letter case apart: a run from "halvane-connector" must still
  // write "Halvane-Connector", the program that the login agent names.
  const std::string src = tmp_.file("halvane-connector"), dst = tmp_.file("Halvane-Connector");
  writeText(src, "program bytes");
  if (exists(dst)) GTEST_SKIP() << "the scratch directory ignores letter case";
  ASSERT_TRUE(copyConnectorExecutable(src, dst));
  EXPECT_EQ(*readFile(dst), "program bytes");
  EXPECT_EQ(modeOf(dst), 0700u);
  EXPECT_NE(inodeOf(dst), inodeOf(src));
}

TEST_F(CopyExecutableTest, CopiesBytesWithMode0700OverAnOlderCopy) {
  const std::string src = tmp_.file("src"), dst = tmp_.file("Halvane-Connector");
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeText(src, bytes);
  writeText(dst, std::string(300000, 'x'));  // longer: nothing of it may remain
  ::chmod(dst.c_str(), 0644);
  ASSERT_TRUE(copyConnectorExecutable(src, dst));
  EXPECT_EQ(*readFile(dst), bytes);
  EXPECT_EQ(modeOf(dst), 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2);
}

TEST_F(CopyExecutableTest, ReplacesACopyThatIsRunning) {
  // The background connector runs from the copy while a newer persistent run installs
  // again; writing into the running file would fail with "text file busy".
  const std::string dst = tmp_.file("Halvane-Connector");
  ASSERT_TRUE(copyConnectorExecutable(HALVANE_FAKE_CONNECTOR, dst));
  Child running({dst, "--background"});
  EXPECT_TRUE(copyConnectorExecutable("/bin/true", dst));
  EXPECT_EQ(*readFile(dst), *readFile("/bin/true"));
}

TEST_F(CopyExecutableTest, MissingSourceFailsAndLeavesTheOldCopy) {
  const std::string dst = tmp_.file("Halvane-Connector");
  writeText(dst, "old");
  EXPECT_FALSE(copyConnectorExecutable(tmp_.file("absent"), dst));
  EXPECT_EQ(*readFile(dst), "old");
}

class LoginAgentTest : public ::testing::Test {
 protected:
  LoginAgentTest() : home_("HOME", tmp_.file("home")), xdg_("XDG_CONFIG_HOME", tmp_.file("xdg")) {
    fs::create_directories(tmp_.file("home"));
  }
  std::string defaultDir() const { return tmp_.file("xdg/Halvane Connector"); }
  std::string unitDir() const { return tmp_.file("xdg/systemd/user"); }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv xdg_;
};

TEST_F(LoginAgentTest, DefaultDirectoryGetsTheConstantUnitEnabledAtLogin) {
  fs::create_directories(defaultDir());
  ASSERT_TRUE(installAutostart(defaultDir()));
  const std::string copy = defaultDir() + "/Halvane-Connector";
  EXPECT_EQ(fs::file_size(copy), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(modeOf(copy), 0700u);

  const std::string unit = unitDir() + "/" + kSystemdUnitName;
  EXPECT_EQ(*readFile(unit), systemdUnitText(agentPlanFor(defaultDir(), true)));
  EXPECT_NE(readFile(unit)->find("\"--background\"\n"), std::string::npos);
  const std::string link = unitDir() + "/default.target.wants/" + kSystemdUnitName;
  EXPECT_EQ(fs::read_symlink(link), fs::path("..") / kSystemdUnitName);
  EXPECT_TRUE(fs::equivalent(link, unit));

  // Every persistent run installs again: same files, no error from the existing link.
  ASSERT_TRUE(installAutostart(defaultDir()));
  EXPECT_TRUE(fs::equivalent(link, unit));
}

TEST_F(LoginAgentTest, OtherDirectoriesGetTheirOwnUnitNamingTheDirectory) {
  const std::string one = tmp_.file("one dir"), two = tmp_.file("two");
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directories(defaultDir());
  ASSERT_TRUE(installAutostart(defaultDir()));
  ASSERT_TRUE(installAutostart(one));
  ASSERT_TRUE(installAutostart(two));
  for (const auto& dir : {one, two}) {
    AgentPlan plan = agentPlanFor(dir, false);
    EXPECT_EQ(*readFile(unitDir() + "/" + plan.unitName), systemdUnitText(plan));
    EXPECT_TRUE(fs::equivalent(unitDir() + "/default.target.wants/" + plan.unitName,
                               unitDir() + "/" + plan.unitName));
  }
  // A relative directory is named absolutely: the agent starts in another working directory.
  const std::string cwd = fs::current_path();
  fs::current_path(tmp_.path());
  Status rel = installAutostart("two");
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(unitDir() + "/default.target.wants"), fs::directory_iterator()),
      3);
  // Clearing one directory leaves the others' agents.
  EXPECT_TRUE(clearLocalConnectorSettings(one));
  EXPECT_FALSE(exists(unitDir() + "/" + agentPlanFor(one, false).unitName));
  EXPECT_TRUE(exists(unitDir() + "/" + agentPlanFor(two, false).unitName));
  EXPECT_TRUE(exists(unitDir() + "/" + kSystemdUnitName));
}

TEST_F(LoginAgentTest, ClearRemovesThePairingsTracesAndIsSilentTheSecondTime) {
  const std::string dir = defaultDir();
  fs::create_directories(dir + "/ui-profile");
  ASSERT_TRUE(installAutostart(dir));
  for (const char* name : {"state.json", "tunnel_key", "host_key", "connector.pid", "connector.log",
                           "connector.log.1", "device_removed", "ui.lock"}) {
    writeText(dir + "/" + name, "x");
  }
  // What saves and copies killed before their rename leave, and names that only look alike
  // (a user's files, which must stay).
  const std::string unit = unitDir() + "/" + kSystemdUnitName;
  const std::vector<std::string> leftovers = {
      dir + "/state.json.tmp0123456789abcdef",    dir + "/tunnel_key.tmpffffffffffffffff",
      dir + "/host_key.tmp00000000deadbeef",      dir + "/Halvane-Connector.tmp1111111111111111",
      dir + "/connector.pid.tmpaaaaaaaaaaaaaaaa", unit + ".tmp2222222222222222"};
  const std::vector<std::string> lookalikes = {dir + "/state.json.tmp",
                                               dir + "/state.json.tmp0123456789ABCDEF",
                                               dir + "/state.json.tmp0123456789",
                                               dir + "/state.json.tmp0123456789abcdef.bak",
                                               dir + "/my-state.json.tmp0123456789abcdef",
                                               dir + "/connector.log.tmp0123456789abcdef"};
  for (const auto& f : leftovers) writeText(f, "secret");
  for (const auto& f : lookalikes) writeText(f, "mine");
  for (int round = 0; round < 2; ++round) {
    Status st = clearLocalConnectorSettings(dir);
    EXPECT_TRUE(st) << st.error().message();
    for (const char* gone : {"state.json", "tunnel_key", "host_key", "connector.pid", "Halvane-Connector",
                             "connector.log", "connector.log.1", "device_removed"}) {
      EXPECT_FALSE(exists(dir + "/" + gone)) << gone;
    }
    for (const auto& f : leftovers) EXPECT_FALSE(exists(f)) << f;
    for (const auto& f : lookalikes) EXPECT_TRUE(exists(f)) << f;
    for (const char* kept : {"ui.lock", "ui-profile"}) EXPECT_TRUE(exists(dir + "/" + kept)) << kept;
    EXPECT_FALSE(exists(unitDir() + "/" + kSystemdUnitName));
    EXPECT_FALSE(exists(unitDir() + "/default.target.wants/" + kSystemdUnitName));
  }
}

TEST_F(LoginAgentTest, AClearThatLeavesAFileSaysSo) {
  const std::string dir = defaultDir();
  // A directory where the key belongs cannot be unlinked; everything else still goes.
  fs::create_directories(dir + "/tunnel_key/inside");
  writeText(dir + "/state.json", "x");
  writeText(dir + "/host_key.tmp0123456789abcdef", "secret");
  Status st = clearLocalConnectorSettings(dir);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("tunnel_key"), std::string::npos) << st.error().message();
  EXPECT_FALSE(exists(dir + "/state.json"));
  EXPECT_FALSE(exists(dir + "/host_key.tmp0123456789abcdef"));
}

TEST_F(LoginAgentTest, SystemdLoadsTheUnitAndFindsTheCopyOnHostilePaths) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify parses the unit as the user manager would and reports a program path that does
  // not lead to an executable file; the quote and the backslash go through /bin/sh.
  for (std::string name :
       {"plain", "my dir & <R&D>", "100% $HOME ${X}", "配置 目录", "say \"hi\" it's", "back\\slash"}) {
    const std::string dir = tmp_.file(name);
    fs::create_directories(dir);
    ASSERT_TRUE(installAutostart(dir)) << name;
    const std::string unit = unitDir() + "/" + agentPlanFor(dir, false).unitName;
    EXPECT_EQ(test::runCommand({.argv = {analyze, "verify", "--man=no", unit}}).status, 0) << name << "\n"
                                                                                           << *readFile(unit);
  }
}

TEST(AutostartPackagedExecutable, OnlyThePackagesPathAsTheKernelNamesIt) {
  struct Case {
    std::string path;
    bool packaged;
  } cases[] = {
      {"/usr/bin/halvane-connector", true},
      // The running file after an upgrade replaced it.
      {"/usr/bin/halvane-connector (deleted)", true},
      {"/usr//bin/./halvane-connector", true},
      {"/usr/local/bin/halvane-connector", false},
      {"/tmp/root/usr/bin/halvane-connector", false},
      {"/usr/bin/halvane-connector-old", false},
      {"/usr/bin/Halvane-Connector", false},
      {"/home/u/.config/Halvane Connector/Halvane-Connector", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPackagedExecutable(c.path), c.packaged) << c.path;
}

TEST_F(LoginAgentTest, PackagedExecutableIsStartedInPlaceAndAnEarlierCopyGoes) {
  const std::string other = tmp_.file("other");
  fs::create_directories(defaultDir());
  fs::create_directories(other);
  for (const auto& [dir, isDefault] : {std::pair{defaultDir(), true}, std::pair{other, false}}) {
    // A copy from a run before the package, and what a killed copy left.
    ASSERT_TRUE(installAutostart(dir));
    const std::string copy = dir + "/Halvane-Connector", leftover = copy + ".tmp0123456789abcdef";
    writeText(leftover, "half a program");
    ASSERT_TRUE(exists(copy));

    ASSERT_TRUE(installAutostartFor(dir, "/usr/bin/halvane-connector")) << dir;
    const AgentPlan plan = agentPlanFor(dir, isDefault, AgentProgram::kPackaged);
    const std::string unit = unitDir() + "/" + plan.unitName;
    EXPECT_EQ(*readFile(unit), systemdUnitText(plan));
    EXPECT_TRUE(fs::equivalent(unitDir() + "/default.target.wants/" + plan.unitName, unit));
    EXPECT_FALSE(exists(copy)) << dir;
    EXPECT_FALSE(exists(leftover)) << dir;
    // Again, with nothing left to remove.
    ASSERT_TRUE(installAutostartFor(dir, "/usr/bin/halvane-connector (deleted)"));
    EXPECT_EQ(*readFile(unit), systemdUnitText(plan));

    // A connector started from anywhere else keeps its copy, as before.
    ASSERT_TRUE(installAutostart(dir));
    EXPECT_EQ(fs::file_size(copy), fs::file_size("/proc/self/exe"));
    EXPECT_EQ(*readFile(unit), systemdUnitText(agentPlanFor(dir, isDefault)));
  }
}

TEST_F(LoginAgentTest, PackagedUnitIsSkippedWhileThePackagesExecutableIsMissing) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  fs::create_directories(defaultDir());
  ASSERT_TRUE(installAutostartFor(defaultDir(), "/usr/bin/halvane-connector"));
  // The user manager's runtime directory, which systemd-analyze wants to exist.
  fs::create_directories(tmp_.file("run"));
  fs::permissions(tmp_.file("run"), fs::perms::owner_all);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.file("run"));
  // systemd evaluates the unit's conditions as the user manager would at login: they hold
  // exactly while the package's executable is there.
  const bool installed = ::access("/usr/bin/halvane-connector", X_OK) == 0;
  test::CommandResult r =
      test::runCommand({.argv = {analyze, "--user", "condition", std::string("--unit=") + kSystemdUnitName}});
  EXPECT_EQ(r.status == 0, installed) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("ConditionFileIsExecutable=/usr/bin/halvane-connector"), std::string::npos)
      << r.out << r.err;
}

TEST_F(LoginAgentTest, InstallFailsWhenTheAgentDirectoryCannotBeMade) {
  fs::create_directories(defaultDir());
  writeText(tmp_.file("xdg/systemd"), "a file where the directory belongs");
  Status st = installAutostart(defaultDir());
  EXPECT_FALSE(st);
  // The copy made before the failing step stays.
  EXPECT_TRUE(exists(defaultDir() + "/Halvane-Connector"));
}

}  // namespace
}  // namespace halvane
