// A configuration directory that another local account (nobody, through setpriv) could have
// prepared or changed is refused by every mode of the real executable before it is used: no
// file of the user is written through a link planted there, and no executor is started for
// a device record the other account chose. Links in a sound folder are not followed either.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "autostart_modes_fixture.h"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefused = "配置目录不安全，已拒绝使用：";
// Printed right after the executor has started.
constexpr const char* kExecutorStarted = "正在连接 Halvane";
// Nothing listens here: a run that gets as far as its refresh goes on with the saved record.
constexpr const char* kDeadAPI = "https://127.0.0.1:1/pellum/api/connectors";

// Makes dir as the given account (nobody through setpriv, or this one) with a complete device
// whose access key is that account's own, and a pid file that is a link to target.
void prepareDevice(const std::string& dir, const std::string& target, bool asNobody) {
  static const char* kScript = R"sh(set -e
d="$1"
mkdir -p "$d"
chmod 0777 "$d"
ssh-keygen -q -t ed25519 -N '' -C halvane-tunnel -f "$d/tunnel_key"
ssh-keygen -q -t ed25519 -N '' -C halvane-local-host -f "$d/host_key"
ssh-keygen -q -t ed25519 -N '' -C mine -f "$d/access"
pub() { cut -d' ' -f1,2 "$1"; }
printf '{"version":3,"deviceId":"d","deviceName":"planted","username":"root","apiUrl":"%s","managementToken":"t","accessPublicKey":"%s","tunnel":{"host":"127.0.0.1","port":1,"username":"t","remotePort":40000,"hostPublicKey":"%s"},"persistent":false}' "$3" "$(pub "$d/access.pub")" "$(pub "$d/host_key.pub")" >"$d/state.json"
chmod 0600 "$d/state.json"
rm "$d/access" "$d"/*.pub
ln -s "$2" "$d/connector.pid"
)sh";
  std::vector<std::string> argv;
  if (asNobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* a : {"sh", "-c", kScript, "sh"}) argv.push_back(a);
  for (const std::string& a : {dir, target, std::string(kDeadAPI)}) argv.push_back(a);
  CommandResult r = runCommand({.argv = argv});
  ASSERT_EQ(r.status, 0) << r.err;
}

class ConfigDirTrustTest : public AutostartModesTest {
 protected:
  void SetUp() override {
    // The scratch root lets the other account through, and holds a folder like /tmp that
    // every account may add to (sticky) and one that every account may change (not sticky).
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(open_);
    fs::permissions(open_, fs::perms::all);
    std::ofstream(precious_) << kPrecious;
    fs::permissions(precious_, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A refused start ends at once; one that is not refused runs until the time limit.
  CommandResult run(std::vector<std::string> args, const std::string& dir) {
    ProcessSpec launch;
    launch.argv = {HALVANE_CONNECTOR_EXE};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.argv.insert(launch.argv.end(), {"--config-dir", dir, "--api", kDeadAPI});
    launch.env = env();
    return runCommand(std::move(launch), std::chrono::seconds(20));
  }

  static constexpr const char* kPrecious = "the user's own file\n";
  const std::string shared_ = root_.file("shared");
  const std::string open_ = root_.file("open");
  const std::string precious_ = root_.file("home/precious");
};

TEST_F(ConfigDirTrustTest, EveryModeRefusesAFolderOrDeviceAnotherAccountCouldHaveWritten) {
  struct Folder {
    const char* what;
    std::function<std::string()> make;  // returns the directory
  };
  const Folder folders[] = {
      {"nobody's 0777 folder with nobody's device",
       [&] {
         const std::string d = shared_ + "/theirs";
         prepareDevice(d, precious_, true);
         return d;
       }},
      {"own 0777 folder",
       [&] {
         const std::string d = shared_ + "/mine-open";
         prepareDevice(d, precious_, false);
         return d;
       }},
      {"own 0700 folder inside a folder every account may change",
       [&] {
         const std::string d = open_ + "/cfg";
         prepareDevice(d, precious_, false);
         fs::permissions(d, fs::perms::owner_all);
         return d;
       }},
      {"own 0700 folder, state.json 0644",
       [&] {
         const std::string d = shared_ + "/readable-state";
         prepareDevice(d, precious_, false);
         fs::permissions(d, fs::perms::owner_all);
         fs::permissions(d + "/state.json", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
         return d;
       }},
      {"own 0700 folder, tunnel_key of nobody",
       [&] {
         const std::string d = shared_ + "/foreign-key";
         prepareDevice(d, precious_, false);
         fs::permissions(d, fs::perms::owner_all);
         EXPECT_EQ(::lchown((d + "/tunnel_key").c_str(), 65534, 65534), 0);
         return d;
       }},
  };
  const std::vector<std::string> modes[] = {{"--background"}, {}, {"--code", "ABCD-EFGH"}};
  for (const auto& folder : folders) {
    const std::string dir = folder.make();
    const auto before = entriesOf(dir);
    for (const auto& mode : modes) {
      const std::string what = std::string(folder.what) + ", mode " + (mode.empty() ? "run" : mode[0]);
      CommandResult r = run(mode, dir);
      EXPECT_EQ(r.status, 1) << what << ": " << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(kRefused)) << what << ": " << r.err;
      EXPECT_EQ(r.out.find(kExecutorStarted), std::string::npos) << what << ": " << r.out;
      EXPECT_EQ(readFile(precious_), kPrecious) << what;
      EXPECT_TRUE(fs::is_symlink(dir + "/connector.pid")) << what;
      EXPECT_EQ(entriesOf(dir), before) << what;  // no log, no pid file, no save
    }
  }
}

// Reset removes files, so it acts only in a folder that no other account can change; in such
// a folder it is the way out of device files with a wrong mode, whose record it then does
// not trust to revoke the device with.
TEST_F(ConfigDirTrustTest, ResetRefusesAForeignFolderAndClearsBadFilesInItsOwn) {
  const std::string theirs = shared_ + "/theirs";
  prepareDevice(theirs, precious_, true);
  CommandResult refused = run({"--reset"}, theirs);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with(kRefused)) << refused.err;
  EXPECT_NE(refused.err.find("chmod 700"), std::string::npos) << refused.err;  // how to put it right
  EXPECT_EQ(entriesOf(theirs),
            (std::set<std::string>{"state.json", "tunnel_key", "host_key", "connector.pid"}));
  EXPECT_EQ(readFile(precious_), kPrecious);

  pairInto(dir_);
  fs::permissions(dir_ + "/state.json", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  sim_.clearRequests();
  CommandResult cleared = connector({"--reset", "--config-dir", dir_});
  // The record was not trusted, so the service was not asked: the device stays there, and
  // the user is told to remove it on the web page.
  EXPECT_EQ(cleared.status, 1) << cleared.err;
  EXPECT_EQ(cleared.out, "");
  EXPECT_TRUE(cleared.err.starts_with("本机连接设置已清除，但未能通知 Halvane 移除此设备（")) << cleared.err;
  EXPECT_NE(cleared.err.find("请在 Halvane 网页的设备列表中移除此设备。"), std::string::npos) << cleared.err;
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/tunnel_key"));
  EXPECT_TRUE(requestsSeen().empty());
}

// In a sound folder, the pid and log files are created there, never through a link that
// stands at their names.
TEST_F(ConfigDirTrustTest, BackgroundFollowsNoLinkAtItsPidAndLogFiles) {
  const std::string log = root_.file("home/log-target");
  std::ofstream(log) << kPrecious;
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  fs::create_symlink(precious_, dir_ + "/connector.pid");
  fs::create_symlink(log, dir_ + "/connector.log");

  CommandResult r = connector({"--background", "--config-dir", dir_});
  const std::string unpaired = "尚未配对，请在 Halvane 生成一次性配对码后连接。";
  EXPECT_EQ(r.status, 1) << r.err;
  // The log was refused, so the logger would write to standard error: the line comes once.
  EXPECT_EQ(r.err, unpaired + "\n");
  EXPECT_EQ(readFile(precious_), kPrecious);
  EXPECT_EQ(readFile(log), kPrecious);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/connector.log"));
  // The pid file replaced the link, and went with the process.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/connector.pid")));
}

}  // namespace
}  // namespace halvane::test
