// What the connector trusts in its configuration directory: a folder only this user can
// change, files of this user that others cannot write (or, for secrets, read), and no link
// where a file of ours is created. The tests run as root; the other account is nobody.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "executor_test_support.h"
#include "ui/native_ui.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobodyUid = 65534;

// lchown changes a link itself and not its target. The uid also serves as the group id. A failed
// assertion leaves only this helper, so the calling test goes on with a failure recorded.
void chownTo(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}
void chmodTo(const std::string& path, mode_t m) {
  ASSERT_EQ(::chmod(path.c_str(), m), 0) << path;
}
// The explicit chmod is needed because the umask would strip bits at creation: with 022, a 0777
// folder would come out as 0755. Parents made along the way keep their default mode.
void makeDirWithMode(const std::string& path, mode_t m) {
  fs::create_directories(path);
  chmodTo(path, m);
}
// Opening follows a link that stands at path, so a caller that wants a fresh file has to remove
// the old entry first.
void writeWithMode(const std::string& path, const std::string& text, mode_t m) {
  std::ofstream(path, std::ios::trunc) << text;
  chmodTo(path, m);
}
std::string statusText(const Status& st) {
  return st ? std::string("ok") : st.error().message();
}
// Keeps only success or the error, so results of different types can go through trustVerdictOf.
template <class T>
Status asStatus(const Result<T>& r) {
  return r ? Status() : Status(r.error());
}

enum class TrustVerdict { kOk, kMissing, kUntrusted };

// An error that is neither untrusted nor not-found fails the test on the spot. The kOk returned
// after it is only a filler and cannot hide the failure, even where kOk is expected.
TrustVerdict trustVerdictOf(const Status& st) {
  if (st) return TrustVerdict::kOk;
  if (isUntrusted(st.error())) return TrustVerdict::kUntrusted;
  if (st.error().isNotFound()) return TrustVerdict::kMissing;
  ADD_FAILURE() << "neither missing nor untrusted: " << st.error().message();
  return TrustVerdict::kOk;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  // The scratch root must let nobody through for the folders it owns below.
  void SetUp() override { chmodTo(tmp_.path(), 0755); }
  std::string at(const std::string& name) const { return tmp_.file(name); }
  test::TempDir tmp_;
};

TEST_F(PrivateDirTest, FolderAndTheFoldersAboveIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& base)> make;  // prepares base/dir
    TrustVerdict want;
    // Can differ from want. An own 01777 folder is refused as the private folder itself because
    // others may add entries to it, but its sticky bit keeps them from renaming or removing a
    // subfolder of ours. The missing subfolder is therefore reported as missing, not as untrusted.
    TrustVerdict inside;  // for base/dir/sub, a folder still to be made
  };
  const Case cases[] = {
      {"own 0700", [](const std::string& b) { makeDirWithMode(b + "/dir", 0700); }, TrustVerdict::kOk,
       TrustVerdict::kMissing},
      // Made by hand with the usual umask: others can read but not change it.
      {"own 0755", [](const std::string& b) { makeDirWithMode(b + "/dir", 0755); }, TrustVerdict::kOk,
       TrustVerdict::kMissing},
      {"own 0775", [](const std::string& b) { makeDirWithMode(b + "/dir", 0775); }, TrustVerdict::kUntrusted,
       TrustVerdict::kUntrusted},
      {"own 0777", [](const std::string& b) { makeDirWithMode(b + "/dir", 0777); }, TrustVerdict::kUntrusted,
       TrustVerdict::kUntrusted},
      {"own 1777", [](const std::string& b) { makeDirWithMode(b + "/dir", 01777); }, TrustVerdict::kUntrusted,
       TrustVerdict::kMissing},
      {"nobody's 0700",
       [](const std::string& b) {
         // The mode alone would pass, so the refusal has to come from the owner.
         makeDirWithMode(b + "/dir", 0700);
         chownTo(b + "/dir", kNobodyUid);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"missing below an own folder", [](const std::string&) {}, TrustVerdict::kMissing,
       TrustVerdict::kMissing},
      {"missing below a 0777 folder", [](const std::string& b) { chmodTo(b, 0777); },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      // /tmp: others may add entries but not rename or remove ours.
      {"missing below a 1777 folder of root", [](const std::string& b) { chmodTo(b, 01777); },
       TrustVerdict::kMissing, TrustVerdict::kMissing},
      {"below a 1777 folder of root",
       [](const std::string& b) {
         chmodTo(b, 01777);
         makeDirWithMode(b + "/dir", 0700);
       },
       TrustVerdict::kOk, TrustVerdict::kMissing},
      {"below a 1777 folder of nobody",
       [](const std::string& b) {
         // The sticky bit does not bind the folder's own owner, who may still rename or remove
         // entries in it. That is why the same mode is accepted for root and refused for nobody.
         chmodTo(b, 01777);
         chownTo(b, kNobodyUid);
         makeDirWithMode(b + "/dir", 0700);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"below a 0777 folder",
       [](const std::string& b) {
         // The folder itself is in order here. Anyone who can write to its parent could rename it
         // and put another in its place, so the parent decides.
         makeDirWithMode(b + "/dir", 0700);
         chmodTo(b, 0777);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"below a 0775 folder",
       [](const std::string& b) {
         makeDirWithMode(b + "/dir", 0700);
         chmodTo(b, 0775);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"below a 0755 folder of nobody",
       [](const std::string& b) {
         // Nobody else can write to the parent, but its owner can, and that is enough to swap the
         // folder.
         makeDirWithMode(b + "/dir", 0700);
         chownTo(b, kNobodyUid);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      // Links are resolved: what counts is the folder they lead to and the way to it.
      {"link to an own 0700 folder",
       [](const std::string& b) {
         makeDirWithMode(b + "/real", 0700);
         fs::create_directory_symlink(b + "/real", b + "/dir");
       },
       TrustVerdict::kOk, TrustVerdict::kMissing},
      {"link to a 0777 folder",
       [](const std::string& b) {
         makeDirWithMode(b + "/real", 0777);
         fs::create_directory_symlink(b + "/real", b + "/dir");
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"link to a folder inside nobody's",
       [](const std::string& b) {
         // Only the folder in between is handed to nobody; the link's final target stays ours with
         // 0700. The case thus fails on the way to the target and not on the target.
         makeDirWithMode(b + "/theirs/real", 0700);
         chownTo(b + "/theirs", kNobodyUid);
         fs::create_directory_symlink(b + "/theirs/real", b + "/dir");
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own base, because several change the base's mode or owner and would spoil
    // the next case.
    const std::string base = at("case" + std::to_string(n++));
    makeDirWithMode(base, 0700);
    c.make(base);
    EXPECT_EQ(trustVerdictOf(checkPrivateDir(base + "/dir")), c.want) << c.what;
    // Nothing creates this subfolder, so kMissing is its good outcome: the way there is acceptable
    // and the folder is merely absent.
    EXPECT_EQ(trustVerdictOf(checkPrivateDir(base + "/dir/sub")), c.inside)
        << c.what << " (a folder still to be made inside)";
  }
}

TEST_F(PrivateDirTest, MakingOneRefusesAFolderAnotherAccountMadeFirst) {
  const std::string fresh = at("fresh/cfg");
  ::umask(0);
  // With the umask at 0 nothing is masked away, so the 0700 found below must come from
  // makePrivateDir itself. Two levels are missing here, so the parent has to be made as well.
  Status made = makePrivateDir(fresh, 0700);
  ::umask(022);
  // The umask is set again before this assertion, which would otherwise leave the test with a mask
  // of 0 when it fails.
  ASSERT_TRUE(made) << statusText(made);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An existing folder must not count as success just because nothing is left to create; its owner
  // and mode are judged too.
  makeDirWithMode(at("early"), 0777);
  chownTo(at("early"), kNobodyUid);
  Status early = makePrivateDir(at("early"), 0700);
  ASSERT_FALSE(early);
  EXPECT_TRUE(isUntrusted(early.error())) << early.error().message();
  // A parent that is a file is no question of trust: the creation's own error.
  writeWithMode(at("file"), "x", 0600);
  Status blocked = makePrivateDir(at("file/cfg"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(isUntrusted(blocked.error()));
}

class OwnFileTest : public ::testing::Test {
 protected:
  std::string path() const { return tmp_.file("file"); }
  test::TempDir tmp_;
};

TEST_F(OwnFileTest, OwnerModeAndKind) {
  // The two verdicts part only where others may read: 0640 is refused for a secret and accepted
  // for a shared file. Any write bit for others, as in 0620 or 0602, is refused in both columns.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    TrustVerdict secret;  // OthersMay::kNothing
    TrustVerdict shared;  // OthersMay::kRead
  };
  // The inner lambda captures the mode by value because it is called long after plain has
  // returned.
  const auto plain = [](mode_t m) { return [m](const std::string& p) { writeWithMode(p, "data", m); }; };
  const Case cases[] = {
      {"0600", plain(0600), TrustVerdict::kOk, TrustVerdict::kOk},
      {"0400", plain(0400), TrustVerdict::kOk, TrustVerdict::kOk},
      {"0640", plain(0640), TrustVerdict::kUntrusted, TrustVerdict::kOk},
      {"0644", plain(0644), TrustVerdict::kUntrusted, TrustVerdict::kOk},
      {"0620", plain(0620), TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"0602", plain(0602), TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"0666", plain(0666), TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"nobody's 0600",
       [](const std::string& p) {
         writeWithMode(p, "data", 0600);
         chownTo(p, kNobodyUid);
       },
       TrustVerdict::kUntrusted, TrustVerdict::kUntrusted},
      {"missing", [](const std::string&) {}, TrustVerdict::kMissing, TrustVerdict::kMissing},
  };
  for (const auto& c : cases) {
    // Removing first gives each case a new file of root's; otherwise the owner set by an earlier
    // case would remain. A missing file is no error here.
    fs::remove(path());
    c.make(path());
    // The secret rule is tested through openOwnFile and the shared rule through readOwnFile, so
    // one table covers both functions.
    EXPECT_EQ(trustVerdictOf(asStatus(openOwnFile(path(), O_RDONLY, 0, OthersMay::kNothing))), c.secret)
        << c.what;
    auto shared = readOwnFile(path(), OthersMay::kRead);
    EXPECT_EQ(trustVerdictOf(asStatus(shared)), c.shared) << c.what;
    if (shared) {
      EXPECT_EQ(*shared, "data") << c.what;
    }
  }
}

TEST_F(OwnFileTest, ALinkIsRefusedWhereWeCreateAndFollowedOnlyToAFileOfOurs) {
  const std::string mine = tmp_.file("mine"), theirs = tmp_.file("theirs"), absent = tmp_.file("absent");
  writeWithMode(mine, "mine", 0600);
  writeWithMode(theirs, "theirs", 0600);
  chownTo(theirs, kNobodyUid);

  fs::create_symlink(mine, path());
  // The link leads to a file that would pass every check, so the refusal can only be due to the
  // link.
  auto refused = openOwnFile(path(), O_WRONLY | O_CREAT | O_APPEND, 0600, OthersMay::kRead);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isUntrusted(refused.error())) << refused.error().message();
  auto followed = readOwnFile(path(), OthersMay::kNothing, Links::kFollow);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(*followed, "mine");

  fs::remove(path());
  fs::create_symlink(theirs, path());
  // Root could read this file regardless of its mode, so only the owner check on the link's target
  // can refuse it.
  auto foreign = readOwnFile(path(), OthersMay::kNothing, Links::kFollow);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(isUntrusted(foreign.error())) << foreign.error().message();

  // A dangling link is not a way to create a file elsewhere.
  fs::remove(path());
  fs::create_symlink(absent, path());
  // A plain open with O_CREAT would follow the link and create the file it names; the check on
  // absent below shows that this did not happen.
  auto dangling = openOwnFile(path(), O_RDWR | O_CREAT, 0600, OthersMay::kRead);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(isUntrusted(dangling.error()));
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(readFile(mine).value(), "mine");
}

// Whatever stood at the name is replaced, never written through, and the new file has the
// mode asked for whatever the umask; no temporary file is left beside it.
TEST_F(OwnFileTest, ReplacingAFileNeverWritesThroughWhatStoodThere) {
  const std::string target = tmp_.file("target");
  writeWithMode(target, "target", 0600);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a file of ours", [&] { writeWithMode(path(), "old", 0644); }},
      {"a link", [&] { fs::create_symlink(target, path()); }},
      {"a dangling link", [&] { fs::create_symlink(tmp_.file("absent"), path()); }},
  };
  // A mask of 022 would turn 0664 into 0644, so the mode check in the loop fails if the new file's
  // mode is left to the umask.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    // Removes a link itself, not the file it leads to, so target survives from case to case.
    fs::remove(path());
    c.make();
    ASSERT_TRUE(replaceFile(path(), "new", 0664)) << c.what;
    EXPECT_FALSE(fs::is_symlink(path())) << c.what;
    EXPECT_EQ(readFile(path()).value(), "new") << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u) << c.what;
  }
  ::umask(oldMask);
  // Checked once after all cases: had the replacement gone through the link, target would now hold
  // "new", and the dangling link would have created absent.
  EXPECT_EQ(readFile(target).value(), "target");
  EXPECT_FALSE(fs::exists(tmp_.file("absent")));
  for (const auto& e : fs::directory_iterator(fs::path(path()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(OwnFileTest, CreatesWithItsModeAndNeverWaitsOnAFifo) {
  auto created = openOwnFile(path(), O_WRONLY | O_CREAT | O_APPEND, 0600, OthersMay::kRead);
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(created->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);  // an ordinary descriptor to the caller
  // The caller did not pass O_CLOEXEC, so openOwnFile has to add it to keep the descriptor from
  // leaking into child processes.
  EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);

  const std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing reads from this FIFO, so a blocking open for writing would wait forever. The call must
  // return with an error instead, and one that is not about trust.
  auto opened = openOwnFile(fifo, O_WRONLY | O_CREAT | O_APPEND, 0600, OthersMay::kRead);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(isUntrusted(opened.error()));
}

// The UI's lock in a folder of ours: a link there is neither followed to create a file
// elsewhere nor to lock another file; the UI still proceeds, unprotected, as when the lock
// cannot be made.
TEST_F(OwnFileTest, TheUILockIsNeverTakenThroughALink) {
  const std::string dir = tmp_.file("cfg"), target = tmp_.file("target"), absent = tmp_.file("absent");
  makeDirWithMode(dir, 0700);
  writeWithMode(target, "", 0600);
  // The two links stand for the two dangers: the first leads to an existing file that could be
  // locked, the second to a name where a file could be created.
  for (const std::string& to : {target, absent}) {
    fs::remove(dir + "/ui.lock");
    fs::create_symlink(to, dir + "/ui.lock");
    NativeUILock lock = acquireNativeUILock(dir);
    EXPECT_TRUE(lock.proceed) << to;
    EXPECT_FALSE(lock.file) << to;
  }
  EXPECT_FALSE(fs::exists(absent));
  // Nobody holds a lock on the target.
  UniqueFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // LOCK_NB turns a lock that is still held into a failed check instead of a test that hangs.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace halvane
