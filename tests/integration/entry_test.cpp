// The executable's command line and its start-up with a saved device, as a user meets them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

TEST(Entry, WordsThatAreNotOptionsAreRefusedBeforeAnything) {
  test::TempDir tmp;
  const std::string dir = tmp.file("cfg");
  // A code typed without --code used to end the options there: the prompt came, and the
  // options after it were dropped.
  const std::vector<std::string> cases[] = {
      {"ABCD-1234", "--persistent", "--config-dir", dir},
      {"--config-dir", dir, "--persistent", "ABCD-1234"},
      {"--config-dir", dir, "--", "--code", "ABCD-1234"},
      {"--config-dir", dir, "-", "--persistent"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = connector(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "连接器不接受选项以外的参数：一次性配对码请用 --code 给出，或不带 --code 启动，在提示时输入。\n");
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // A lone "--" at the end is still the end of the options.
  auto ended = connector({"--version", "--"});
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// A paired device's three files in dir.
void saveDevice(const std::string& dir) {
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
  ASSERT_TRUE(saveRuntimeConfig(dir, tunnel->fileText, host->fileText, s).ok());
}

class EntryWithDevice : public ::testing::Test {
 protected:
  void SetUp() override { saveDevice(dir()); }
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
  auto other = connector({"--config-dir", " " + dir(), "--pair-only", "--save-pairing"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "请输入 Halvane 显示的一次性配对码：");
  EXPECT_NE(other.err.find("连接器启动失败：配对码不能为空"), std::string::npos) << other.err;
}

TEST_F(EntryWithDevice, BrokenStateIsFatal) {
  std::ofstream(dir() + "/state.json") << "this is not JSON";
  auto broken = connector({"--config-dir", dir(), "--pair-only"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // Once, bare: the logger would only repeat it with its date and time.
  EXPECT_TRUE(broken.err.starts_with("连接器启动失败：")) << broken.err;
  EXPECT_EQ(broken.err.find('\n'), broken.err.size() - 1) << broken.err;
}

TEST_F(EntryWithDevice, HostileSavedFilesEndTheStartWithTheirError) {
  const std::string state = dir() + "/state.json";
  // The saved record with one more member before its closing brace.
  auto withMember = [&](const std::string& member) {
    return [=] {
      const std::string saved = test::readFile(state);
      std::ofstream(state, std::ios::trunc) << saved.substr(0, saved.rfind('}')) << "," << member << "}";
    };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* err;
  };
  const Case cases[] = {
      {"huge port", withMember(R"("tunnel":{"port":1e309})"), "the number 1e309 is out of range"},
      {"huge version", withMember(R"("version":1e400)"), "the number 1e400 is out of range"},
      {"huge unknown member", withMember(R"("later":[1e999])"), "the number 1e999 is out of range"},
      {"relay of text", withMember(R"("relay":"x")"), "relayConfig"},
      {"relay of a number", withMember(R"("relay":5)"), "relayConfig"},
      {"relay of an array", withMember(R"("relay":[])"), "relayConfig"},
      {"FIFO",
       [&] {
         std::filesystem::remove(state);
         ::mkfifo(state.c_str(), 0600);
       },
       "not a regular file"},
      {"character device",
       [&] {
         std::filesystem::remove(state);
         std::filesystem::create_symlink("/dev/zero", state);
       },
       "not a regular file"},
      {"oversize key",
       [&] { std::ofstream(dir() + "/tunnel_key", std::ios::app) << std::string(1 << 20, '\n'); },
       "larger than"},
  };
  for (const auto& c : cases) {
    saveDevice(dir());
    c.make();
    auto r = connector({"--config-dir", dir(), "--pair-only"});
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with("连接器启动失败：")) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    std::filesystem::remove(state);
  }
}

TEST_F(EntryWithDevice, AMissingKeyMeansNotPaired) {
  std::filesystem::remove(dir() + "/host_key");
  auto missing = connector({"--config-dir", dir(), "--pair-only", "--save-pairing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "请输入 Halvane 显示的一次性配对码：");
  EXPECT_NE(missing.err.find("配对码不能为空"), std::string::npos);
}

TEST(Entry, ConfigDirFromTheEnvironment) {
  test::TempDir home;
  saveDevice(home.file("xdg/Halvane Connector"));
  saveDevice(home.file(".config/Halvane Connector"));
  saveDevice(home.file("named"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    test::EnvOverrides env;
    int status;
    const char* err;  // a piece of standard error, or "" for none
  };
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", {}, {{"XDG_CONFIG_HOME", home.file("xdg")}, {"HOME", home.path()}}, 0, ""},
      // The XDG rules: a relative value is ignored, ~/.config stands.
      {"relative XDG_CONFIG_HOME", {}, {{"XDG_CONFIG_HOME", "xdg"}, {"HOME", home.path()}}, 0, ""},
      {"no default at all",
       {},
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
       1,
       "无法确定配置目录："},
      // A named directory needs no default, whatever the environment.
      {"--config-dir without HOME",
       {"--config-dir", home.file("named")},
       {{"XDG_CONFIG_HOME", "relative"}, {"HOME", std::nullopt}},
       0,
       ""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--pair-only");
    auto r = connector(args, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "已识别设备：书房的电脑\n设备配对完成：书房的电脑\n") << c.what;
    }
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace halvane
