// The executable's command line and its start-up with a saved device, as a user meets them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/keys.h"
#include "core/runtime_config.h"
#include "executor_test_support.h"
#include "test_process.h"

namespace halvane {
namespace {

using test::runCommand;

test::CommandResult connector(std::vector<std::string> args, test::EnvOverrides env = {}) {
  args.insert(args.begin(), HALVANE_CONNECTOR_EXE);
  test::ProcessSpec launch;
  launch.argv = std::move(args);
  launch.env = std::move(env);
  return runCommand(std::move(launch), std::chrono::seconds(20));
}

TEST(Entry, VersionWinsOverEveryOtherOption) {
  const std::vector<std::string> cases[] = {
      {"--version"}, {"-version", "--reset"}, {"--code", "X", "--version=true", "--background"}};
  for (const auto& args : cases) {
    auto r = connector(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Halvane Connector 0.4.5 (linux/amd64)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, OptionErrorsAndHelpGoToStandardError) {
  auto bogus = connector({"--bogus", "--version"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_TRUE(bogus.err.starts_with("flag provided but not defined: -bogus\nUsage of ")) << bogus.err;

  for (const char* help : {"-h", "--help"}) {
    auto r = connector({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("  -config-dir string\n"), std::string::npos);
  }
}

class EntryWithDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto access = generateSigner("service");
    auto tunnel = generateSigner(kTunnelKeyComment);
    auto host = generateSigner(kHostKeyComment);
    savedState s;
    s.Version = 3;
    s.DeviceID = "dev-1";
    s.DeviceName = "书房的电脑";
    s.Username = "alice";
    s.APIURL = "https://127.0.0.1:1/pellum/api/connectors";
    s.AccessPublicKey = authorizedKey(access->signer);
    s.Tunnel = {"127.0.0.1", 1, "t", 40000, authorizedKey(host->signer)};
    ASSERT_TRUE(saveRuntimeConfig(dir(), tunnel->fileText, host->fileText, s).ok());
  }
  std::string dir() const { return tmp_.file("cfg dir"); }
  test::TempDir tmp_;
};

TEST_F(EntryWithDevice, PairOnlyReportsTheSavedDevice) {
  auto r = connector({"--config-dir", dir(), "--pair-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已识别设备：书房的电脑\n设备配对完成：书房的电脑\n");
}

TEST_F(EntryWithDevice, AConfigDirIsCleanedButNotTrimmed) {
  auto r = connector({"--config-dir=" + tmp_.path() + "//./cfg dir/", "--pair-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Blanks around the value name another directory, where nothing is saved: the prompt
  // comes, and the end of input leaves an empty code.
  auto other = connector({"--config-dir", " " + dir(), "--pair-only"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "请输入 Halvane 显示的一次性配对码：");
  EXPECT_NE(other.err.find("连接器启动失败：配对码不能为空"), std::string::npos) << other.err;
}

TEST_F(EntryWithDevice, BrokenStateIsFatal) {
  std::ofstream(dir() + "/state.json") << "this is not JSON";
  auto broken = connector({"--config-dir", dir(), "--pair-only"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // Once through the logger (date-time prefix), once bare.
  EXPECT_NE(broken.err.find(" 连接器启动失败："), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("\n连接器启动失败："), std::string::npos) << broken.err;
}

TEST_F(EntryWithDevice, AMissingKeyMeansNotPaired) {
  std::filesystem::remove(dir() + "/host_key");
  auto missing = connector({"--config-dir", dir(), "--pair-only"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "请输入 Halvane 显示的一次性配对码：");
  EXPECT_NE(missing.err.find("配对码不能为空"), std::string::npos);
}

TEST(Entry, DefaultConfigDirFollowsXdgConfigHome) {
  test::TempDir home;
  auto r = connector({"--pair-only"}, {{"XDG_CONFIG_HOME", home.file("xdg")}, {"HOME", home.path()}});
  EXPECT_EQ(r.status, 1);  // nothing saved there
  auto relative = connector({"--pair-only"}, {{"XDG_CONFIG_HOME", "relative"}, {"HOME", home.path()}});
  EXPECT_EQ(relative.status, 1);
  EXPECT_NE(relative.err.find("无法确定配置目录：path in $XDG_CONFIG_HOME is relative"), std::string::npos)
      << relative.err;
  auto none = connector({"--pair-only"}, {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_NE(none.err.find("无法确定配置目录："), std::string::npos) << none.err;
}

}  // namespace
}  // namespace halvane
