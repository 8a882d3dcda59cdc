// The log file's cap: the writer turns a full connector.log into connector.log.1 and goes on
// in a fresh file, never through a link. A small cap stands for the product's 1 MiB.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"

namespace halvane {
namespace {

namespace fsr = std::filesystem;

std::string wholeFileOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-log-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    log_ = root_ + "/connector.log";
  }
  // The process's other tests log to standard error again.
  void TearDown() override {
    setLogOutput(UniqueFd());
    fsr::remove_all(root_);
  }
  // A line of the logger is its 20-byte time stamp, the text and a line end.
  static std::string text(char c) { return std::string(29, c); }  // 50 bytes a line

  std::string root_, log_;
};

TEST_F(LogRotationTest, AFullFileBecomesTheOlderOneAndANewFileStarts) {
  ASSERT_TRUE(setLogFile(log_, 0600, 120).ok());
  logLine(text('a'));
  logLine(text('b'));  // 100 bytes: still under the cap
  EXPECT_FALSE(fsr::exists(log_ + ".1"));
  logLine(text('c'));  // would pass it: a and b move to the older file
  std::string older = wholeFileOf(log_ + ".1"), current = wholeFileOf(log_);
  EXPECT_EQ(older.size(), 100u);
  EXPECT_NE(older.find(text('a')), std::string::npos);
  EXPECT_NE(older.find(text('b')), std::string::npos);
  EXPECT_EQ(current.size(), 50u);
  EXPECT_NE(current.find(text('c')), std::string::npos);
  EXPECT_EQ(fsr::status(log_).permissions() & fsr::perms::all,
            fsr::perms::owner_read | fsr::perms::owner_write);

  // Only one older file: the next rotation replaces it.
  logLine(text('d'));
  logLine(text('e'));
  older = wholeFileOf(log_ + ".1");
  EXPECT_EQ(older.find(text('a')), std::string::npos) << older;
  EXPECT_NE(older.find(text('c')), std::string::npos) << older;
  EXPECT_NE(older.find(text('d')), std::string::npos) << older;
  EXPECT_NE(wholeFileOf(log_).find(text('e')), std::string::npos);
}

TEST_F(LogRotationTest, AFileLeftFullByAnEarlierRunRotatesAtTheFirstLine) {
  std::ofstream(log_) << std::string(110, 'x');
  ::chmod(log_.c_str(), 0600);
  ASSERT_TRUE(setLogFile(log_, 0600, 120).ok());
  logLine(text('a'));
  EXPECT_EQ(wholeFileOf(log_ + ".1"), std::string(110, 'x'));
  EXPECT_EQ(wholeFileOf(log_).size(), 50u);
}

TEST_F(LogRotationTest, ALinkAtEitherNameIsNeverWrittenThrough) {
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "kept";
  // A link where the older file goes is replaced by the rename, its target untouched.
  ASSERT_EQ(::symlink(victim.c_str(), (log_ + ".1").c_str()), 0);
  ASSERT_TRUE(setLogFile(log_, 0600, 60).ok());
  logLine(text('a'));
  logLine(text('b'));
  EXPECT_EQ(wholeFileOf(victim), "kept");
  EXPECT_FALSE(fsr::is_symlink(log_ + ".1"));
  EXPECT_NE(wholeFileOf(log_ + ".1").find(text('a')), std::string::npos);

  // A link at the log's own name is refused when the file is opened.
  setLogOutput(UniqueFd());
  fsr::remove(log_);
  ASSERT_EQ(::symlink(victim.c_str(), log_.c_str()), 0);
  EXPECT_FALSE(setLogFile(log_, 0600, 60).ok());
  EXPECT_EQ(wholeFileOf(victim), "kept");
}

}  // namespace
}  // namespace halvane
