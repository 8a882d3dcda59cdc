#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/keys.h"
#include "core/runtime_config.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-rc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/nested/cfg";
  }
  void TearDown() override { fs::remove_all(root_); }

  savedState paired() {
    auto access = generateSigner("service");
    savedState s;
    s.Version = 3;
    s.DeviceID = "dev";
    s.DeviceName = "box";
    s.Username = "alice";
    s.APIURL = "https://example.test/pellum/api/connectors";
    s.ManagementToken = "tok";
    s.AccessPublicKey = authorizedKey(access->signer);
    s.Tunnel = {"127.0.0.1", 2222, "t", 40000, "ssh-ed25519 AAAA"};
    s.Persistent = false;
    return s;
  }
  void saveSet(const savedState& s) {
    auto t = generateSigner(kTunnelKeyComment);
    auto h = generateSigner(kHostKeyComment);
    ASSERT_TRUE(t.ok() && h.ok());
    auto st = saveRuntimeConfig(dir_, t->fileText, h->fileText, s);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string root_, dir_;
};

TEST_F(RuntimeConfigTest, SaveAndLoadRoundTripsByteForByte) {
  savedState s = paired();
  saveSet(s);
  auto text = readFile(dir_ + "/state.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, encodeState(s));

  auto cfg = loadRuntimeConfig(dir_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->Saved);
  EXPECT_EQ(cfg->State, s);
  EXPECT_EQ(authorizedKey(cfg->AccessKey), s.AccessPublicKey);
  ASSERT_TRUE(saveStateOnly(dir_, cfg->State).ok());
  EXPECT_EQ(*readFile(dir_ + "/state.json"), *text);

  for (const char* f : {"state.json", "tunnel_key", "host_key"}) EXPECT_EQ(modeOf(dir_ + "/" + f), 0600u) << f;
  EXPECT_EQ(modeOf(dir_), 0700u);
  // No temporary file is left beside the set.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(RuntimeConfigTest, DirectoryIsRestrictedAgainAfterEverySave) {
  saveSet(paired());
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(saveStateOnly(dir_, paired()).ok());
  EXPECT_EQ(modeOf(dir_), 0700u);
  ::chmod(dir_.c_str(), 0777);
  saveSet(paired());
  EXPECT_EQ(modeOf(dir_), 0700u);
}

TEST_F(RuntimeConfigTest, OlderVersionsLoadAsPersistent) {
  const std::pair<int, bool> cases[] = {{0, true}, {2, true}, {3, false}, {4, false}};
  for (auto [version, persistent] : cases) {
    savedState s = paired();
    s.Version = version;
    saveSet(s);
    auto cfg = loadRuntimeConfig(dir_);
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->Persistent, persistent) << version;
    EXPECT_EQ(cfg->State.Persistent, persistent) << version;
  }
}

TEST_F(RuntimeConfigTest, LoadFailures) {
  EXPECT_TRUE(loadRuntimeConfig(dir_).error().isNotFound());

  savedState legacy = paired();
  legacy.ManagementToken.clear();
  saveSet(legacy);
  EXPECT_TRUE(loadRuntimeConfig(dir_).ok());  // the token is needed later, not to load

  fs::remove(dir_ + "/host_key");
  EXPECT_TRUE(loadRuntimeConfig(dir_).error().isNotFound());

  saveSet(paired());
  std::ofstream(dir_ + "/state.json") << "{ not json";
  auto broken = loadRuntimeConfig(dir_);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().isNotFound());

  savedState badKey = paired();
  badKey.AccessPublicKey = "ssh-ed25519 not-base64";
  saveSet(badKey);
  EXPECT_FALSE(loadRuntimeConfig(dir_).ok());
}

TEST_F(RuntimeConfigTest, ANewSetReplacesTheOldOneWhole) {
  saveSet(paired());
  auto first = loadRuntimeConfig(dir_);
  savedState second = paired();
  second.DeviceID = "dev-2";
  saveSet(second);
  auto now = loadRuntimeConfig(dir_);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->State.DeviceID, "dev-2");
  EXPECT_NE(now->TunnelSigner.wireBlob(), first->TunnelSigner.wireBlob());
}

}  // namespace
}  // namespace halvane
