/*
 * Checks how a paired device's state and its two private keys are saved as one set of files,
 * loaded back, and refused when damaged or exposed. Most tests follow one path: paired() builds a
 * state, saveSet() writes it with new keys, the test changes something on disk, and a load, check
 * or further save gives the verdict. The steps share nothing but the folder, so a case that spoils
 * it must undo that before the next one. The cases that change a file's owner need to run as root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/keys.h"
#include "core/limits.h"
#include "core/runtime_config.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root. dir_ lies two levels below it and is not created here,
// so the first save has to make both levels, and a load before any save finds nothing.
class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/halvane-rc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/nested/cfg";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The access key has to be a real one because loading parses it. It is new on each call, so two
  // calls give states that differ. Persistent is false so that a true value after a load can only
  // come from the loader.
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
  // Makes new tunnel and host keys on each call, so a second call replaces the keys even when the
  // state is the same. A failed ASSERT here leaves only this helper; the calling test goes on.
  void saveSet(const savedState& s) {
    auto t = generateSigner(kTunnelKeyComment);
    auto h = generateSigner(kHostKeyComment);
    ASSERT_TRUE(t.ok() && h.ok());
    auto st = saveRuntimeConfig(dir_, t->fileText, h->fileText, s);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with
  // 0600 rules those out too. If stat fails the zeroed struct gives 0, which no test expects.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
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
  // Saving what was loaded must give the same bytes again, so loading may not drop or rewrite a
  // field.
  ASSERT_TRUE(saveStateOnly(dir_, cfg->State).ok());
  EXPECT_EQ(*readFile(dir_ + "/state.json"), *text);

  for (const char* f : {"state.json", "tunnel_key", "host_key"})
    EXPECT_EQ(modeOf(dir_ + "/" + f), 0600u) << f;
  EXPECT_EQ(modeOf(dir_), 0700u);
  // No temporary file is left beside the set.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// 0755 lets others read but not write the folder, so a save accepts it and narrows it to 0700. The
// write bits of 0770 and 0777 make a save refuse instead, as the next test shows.
TEST_F(RuntimeConfigTest, DirectoryIsRestrictedAgainAfterEverySave) {
  saveSet(paired());
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(saveStateOnly(dir_, paired()).ok());
  EXPECT_EQ(modeOf(dir_), 0700u);
  ::chmod(dir_.c_str(), 0755);
  saveSet(paired());
  EXPECT_EQ(modeOf(dir_), 0700u);
}

// Another account that can write the folder, or wrote a file in it, could have chosen the
// access key the executor lets in; one that can read a file has the device's secrets. Every
// save and load refuses, with an error for which isUntrusted() holds.
TEST_F(RuntimeConfigTest, RefusesWhatAnotherAccountCouldHaveWrittenOrRead) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool saveRefused;  // a save replaces the files but keeps the folder
  };
  const Case cases[] = {
      {"folder 0777", [&] { ::chmod(dir_.c_str(), 0777); }, true},
      {"folder 0770", [&] { ::chmod(dir_.c_str(), 0770); }, true},
      {"folder of nobody", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); }, true},
      {"parent 0777", [&] { ::chmod((root_ + "/nested").c_str(), 0777); }, true},
      {"state.json 0644", [&] { ::chmod((dir_ + "/state.json").c_str(), 0644); }, false},
      {"tunnel_key 0640", [&] { ::chmod((dir_ + "/tunnel_key").c_str(), 0640); }, false},
      {"host_key of nobody", [&] { ASSERT_EQ(::chown((dir_ + "/host_key").c_str(), 65534, 65534), 0); },
       false},
  };
  for (const auto& c : cases) {
    saveSet(paired());
    c.spoil();
    auto loaded = loadRuntimeConfig(dir_);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_TRUE(isUntrusted(loaded.error())) << c.what << ": " << loaded.error().message();
    Status checked = checkSavedDevice(dir_);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_TRUE(isUntrusted(checked.error())) << c.what;
    Status saved = saveStateOnly(dir_, paired());
    // One comparison covers both outcomes: with a spoiled folder or parent the save must fail as
    // untrusted, with a spoiled file it must not.
    EXPECT_EQ(!saved.ok() && isUntrusted(saved.error()), c.saveRefused) << c.what;
    ::chmod((root_ + "/nested").c_str(), 0700);
    // Owner 0 is the root account the test needs anyway. The parent's mode is reset above because
    // the parent outlives the removal of dir_; left at 0777, it would make the next case's
    // saveSet() fail.
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  // Nothing saved yet is no refusal.
  EXPECT_TRUE(checkSavedDevice(dir_).ok());
}

// Versions 0 and 2 load as persistent although false was saved; from 3 on the saved value counts.
// The loader must set both the config's own flag and the one in its state.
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

  // A set with one file missing reports the same as no set at all.
  fs::remove(dir_ + "/host_key");
  EXPECT_TRUE(loadRuntimeConfig(dir_).error().isNotFound());

  saveSet(paired());
  // Writing over the existing file keeps its 0600 mode, so the load fails on the content and not
  // on permissions. Damage must not look like a device that was never paired.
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

// The mark that the service removed the device lasts until a new device is saved; rewriting
// the state alone (a refreshed endpoint) is not a new pairing.
TEST_F(RuntimeConfigTest, RemovedMarkLastsUntilANewDeviceIsSaved) {
  saveSet(paired());
  EXPECT_FALSE(deviceMarkedRemoved(dir_));
  ASSERT_TRUE(markDeviceRemoved(dir_).ok());
  EXPECT_TRUE(deviceMarkedRemoved(dir_));
  // The mark is a file of its own beside the set, so a rewrite of state.json need not touch it.
  EXPECT_EQ(modeOf(dir_ + "/device_removed"), 0600u);
  ASSERT_TRUE(saveStateOnly(dir_, paired()).ok());
  EXPECT_TRUE(deviceMarkedRemoved(dir_));
  saveSet(paired());
  EXPECT_FALSE(deviceMarkedRemoved(dir_));
}

// A plain read would wait on a FIFO with no writer and never reach the end of /dev/zero, hence the
// time limit. Each kind is planted in place of each of the three files.
TEST_F(RuntimeConfigTest, OnlyRegularFilesOfASaneSizeAreRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      // Valid JSON (and base64-free blanks for a key) that is simply far too large.
      {"oversize",
       [](const std::string& p) {
         // The two braces put the file 2 bytes over the limit. The chmod below keeps its mode from
         // being the reason for the refusal.
         std::ofstream(p) << "{" << std::string(kMaxSavedFileBytes, ' ') << "}";
         ::chmod(p.c_str(), 0600);
       }},
  };
  for (const char* file : {"state.json", "tunnel_key", "host_key"}) {
    for (const auto& c : cases) {
      saveSet(paired());
      const std::string path = dir_ + "/" + file;
      fs::remove(path);
      c.make(path);
      auto started = std::chrono::steady_clock::now();
      auto cfg = loadRuntimeConfig(dir_);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
          << file << ": " << c.what;
      ASSERT_FALSE(cfg.ok()) << file << ": " << c.what;
      EXPECT_FALSE(cfg.error().isNotFound()) << file << ": " << c.what;
      // Clears a planted directory as well; for a link it removes the link, not the device behind
      // it.
      fs::remove_all(path);
    }
  }
  // A link to a regular file of this user is still followed: a user may keep the set
  // elsewhere.
  saveSet(paired());
  // The rename keeps owner and mode, so the file behind the link still passes the checks.
  fs::rename(dir_ + "/state.json", root_ + "/kept.json");
  fs::create_symlink(root_ + "/kept.json", dir_ + "/state.json");
  EXPECT_TRUE(loadRuntimeConfig(dir_).ok());
}

// A leftover is the exact file name, then .tmp and 16 lowercase hex digits. The lookalikes each
// break one part of that: capital letters, 15 digits, a trailing character or a prefix. They may
// be the user's own files and must survive.
TEST_F(RuntimeConfigTest, SavesRemoveTheTemporaryFilesOfKilledSaves) {
  struct Case {
    const char* what;
    std::function<void()> save;
    std::vector<std::string> cleaned;  // file names whose leftovers this save removes
  };
  const Case cases[] = {
      {"whole set", [&] { saveSet(paired()); }, {"state.json", "tunnel_key", "host_key"}},
      {"state only", [&] { ASSERT_TRUE(saveStateOnly(dir_, paired()).ok()); }, {"state.json"}},
  };
  for (const auto& c : cases) {
    // Creates the folder that the planted files below are written into.
    saveSet(paired());
    std::vector<std::string> leftovers, lookalikes;
    for (const auto& name : c.cleaned) {
      leftovers.push_back(dir_ + "/" + name + ".tmp0123456789abcdef");
      leftovers.push_back(dir_ + "/" + name + ".tmpfedcba9876543210");
      lookalikes.push_back(dir_ + "/" + name + ".tmp0123456789ABCDEF");
      lookalikes.push_back(dir_ + "/" + name + ".tmp0123456789abcde");
      lookalikes.push_back(dir_ + "/" + name + ".tmp0123456789abcdef~");
      lookalikes.push_back(dir_ + "/old-" + name + ".tmp0123456789abcdef");
    }
    for (const auto& f : leftovers) std::ofstream(f) << "secret";
    for (const auto& f : lookalikes) std::ofstream(f) << "mine";
    c.save();
    for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << c.what << ": " << f;
    for (const auto& f : lookalikes) {
      EXPECT_TRUE(fs::exists(f)) << c.what << ": " << f;
      fs::remove(f);
    }
  }
}

}  // namespace
}  // namespace halvane
