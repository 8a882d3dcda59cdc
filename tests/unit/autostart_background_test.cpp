// The pid file and the stop of a background connector: only a connector started with
// --background for this very directory is ever signalled.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "autostart/autostart.h"
#include "autostart_fixtures.h"
#include "core/files.h"
#include "executor_test_support.h"
#include "test_process.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using testing_autostart::Child;
using testing_autostart::exists;
using testing_autostart::writeText;

class BackgroundPidTest : public ::testing::Test {
 protected:
  BackgroundPidTest()
      : xdg_("XDG_CONFIG_HOME", tmp_.file("xdg")), dir_(tmp_.file("cfg")), pidFile_(dir_ + "/connector.pid") {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(defaultDir());
  }
  std::string defaultDir() const { return tmp_.file("xdg/Halvane Connector"); }

  TempDir tmp_;
  ScopedEnv xdg_;
  std::string dir_;
  std::string pidFile_;
};

TEST_F(BackgroundPidTest, WritesTheBareProcessIdPrivately) {
  ASSERT_TRUE(writeBackgroundPID(dir_));
  EXPECT_EQ(*readFile(pidFile_), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(pidFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A longer number of an earlier process must not leave digits behind.
  writeText(pidFile_, "1234567890123\n");
  ASSERT_TRUE(writeBackgroundPID(dir_));
  EXPECT_EQ(*readFile(pidFile_), std::to_string(::getpid()));
}

TEST_F(BackgroundPidTest, WriteFailsWhereNoFileCanBeMade) {
  EXPECT_FALSE(writeBackgroundPID(tmp_.file("missing/dir")));
}

TEST_F(BackgroundPidTest, RemovingOwnFileLeavesAnotherProcesssFile) {
  writeText(pidFile_, "1");  // a newer background connector took over the file
  removeOwnBackgroundPID(dir_);
  EXPECT_TRUE(exists(pidFile_));
  ASSERT_TRUE(writeBackgroundPID(dir_));
  removeOwnBackgroundPID(dir_);
  EXPECT_FALSE(exists(pidFile_));
}

TEST_F(BackgroundPidTest, FilesThatNameNoConnectorSignalNothingAndGo) {
  // "0" and negative numbers would signal process groups, the own id this test itself; each
  // must end with the test alive and the file gone. The sleeping process is any other
  // program of the user that now holds a stale file's number.
  Child unrelated({"/bin/sleep", "60"});
  const std::string live = std::to_string(unrelated.pid());
  const std::string own = std::to_string(::getpid());
  for (std::string content :
       {std::string("0"), std::string("-1"), std::string("-" + live), std::string("abc"), std::string(""),
        std::string("12abc"), std::string("99999999999999999999"), own, " " + own + "\n", live,
        "  " + live + " \n", live + "\n\n"}) {
    writeText(pidFile_, content);
    stopBackgroundConnector(dir_);
    EXPECT_FALSE(exists(pidFile_)) << "[" << content << "]";
  }
  EXPECT_TRUE(unrelated.aliveAfterGrace());
}

TEST_F(BackgroundPidTest, NoFileNoAction) {
  stopBackgroundConnector(dir_);
  EXPECT_FALSE(exists(pidFile_));
}

TEST_F(BackgroundPidTest, StopsOnlyABackgroundConnectorOfThisDirectory) {
  const std::string fake = HALVANE_FAKE_CONNECTOR;
  const std::string copy = dir_ + "/Halvane-Connector";
  ASSERT_TRUE(copyConnectorExecutable(fake, copy));
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string cwd;
    std::string dir;  // the directory whose stop is asked for
    bool killed;
  } cases[] = {
      {"the agent's copy", {copy, "--background", "--config-dir", dir_}, "", dir_, true},
      {"the connector itself", {fake, "--background", "--config-dir", dir_}, "", dir_, true},
      {"one dash, =value, trailing slash",
       {fake, "-background", "-config-dir=" + dir_ + "/"},
       "",
       dir_,
       true},
      {"--background=true", {fake, "--background=true", "--config-dir", dir_}, "", dir_, true},
      {"relative directory of its own working directory",
       {fake, "--background", "--config-dir", "cfg"},
       tmp_.path(),
       dir_,
       true},
      {"no --config-dir means the default directory", {fake, "--background"}, "", defaultDir(), true},
      {"not in background mode", {fake, "--config-dir", dir_}, "", dir_, false},
      {"--background=false", {fake, "--background=false", "--config-dir", dir_}, "", dir_, false},
      {"another directory", {fake, "--background", "--config-dir", tmp_.file("other")}, "", dir_, false},
      {"the default directory, asked for another", {fake, "--background"}, "", dir_, false},
      {"another directory, asked for the default",
       {fake, "--background", "--config-dir", dir_},
       "",
       defaultDir(),
       false},
      {"--background as the value of --code",
       {fake, "--code", "--background", "--config-dir", dir_},
       "",
       dir_,
       false},
      {"after the end of the options", {fake, "run", "--background", "--config-dir", dir_}, "", dir_, false},
      {"relative directory elsewhere", {fake, "--background", "--config-dir", "cfg"}, "/", dir_, false},
      {"another program", {"/bin/sleep", "60"}, "", dir_, false},
  };
  for (const auto& c : cases) {
    Child child(c.argv, c.cwd);
    writeText(c.dir + "/connector.pid", std::to_string(child.pid()));
    stopBackgroundConnector(c.dir);
    EXPECT_FALSE(exists(c.dir + "/connector.pid")) << c.what;
    if (c.killed) {
      EXPECT_TRUE(child.killedWithin(5s)) << c.what;
    } else {
      EXPECT_TRUE(child.aliveAfterGrace()) << c.what;
    }
  }
}

// The pid file's name may hold what another account or an old mistake left: a link is
// replaced by the write, never written through, and neither a link nor a file of another
// account is read for a process to kill.
TEST_F(BackgroundPidTest, APidFileIsNeverWrittenOrReadThroughALinkOrFromAStranger) {
  const std::string target = tmp_.file("target");
  writeText(target, "the user's file");
  std::filesystem::create_symlink(target, pidFile_);
  ASSERT_TRUE(writeBackgroundPID(dir_));
  EXPECT_EQ(*readFile(target), "the user's file");
  EXPECT_FALSE(std::filesystem::is_symlink(pidFile_));
  EXPECT_EQ(*readFile(pidFile_), std::to_string(::getpid()));

  Child child({HALVANE_FAKE_CONNECTOR, "--background", "--config-dir", dir_});
  const std::function<void()> plants[] = {
      [&] {
        writeText(target, std::to_string(child.pid()));
        std::filesystem::remove(pidFile_);
        std::filesystem::create_symlink(target, pidFile_);
      },
      [&] {
        writeText(pidFile_, std::to_string(child.pid()));
        ASSERT_EQ(::chown(pidFile_.c_str(), 65534, 65534), 0);
      },
  };
  for (const auto& plant : plants) {
    std::filesystem::remove(pidFile_);
    plant();
    stopBackgroundConnector(dir_);
    EXPECT_TRUE(exists(pidFile_));  // unreadable: left as it is
  }
  EXPECT_TRUE(child.aliveAfterGrace());
  EXPECT_EQ(*readFile(target), std::to_string(child.pid()));
}

}  // namespace
}  // namespace halvane
