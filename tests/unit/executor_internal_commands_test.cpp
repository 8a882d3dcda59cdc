/*
 * Feeds command strings to internalCommand and checks which ones it answers itself, with a status
 * and output, and which it leaves to the shell by returning nothing. Each test gets its own
 * temporary tree of a directory, a file and two symlinks; the directory cases send paths from it
 * base64url-encoded. One test covers the exact spelling of the commands, the other the verdict on
 * the decoded path.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "executor/internal_commands.h"
#include "gtest/gtest.h"

namespace halvane {
namespace {

class ExecutorInternalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path() / "halvane-unit.XXXXXX";
    // mkdtemp replaces the X's in place, so dir_ can be set only after this call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::create_directory(dir_ + "/a dir");
    std::ofstream(dir_ + "/file") << "x";
    std::filesystem::create_directory_symlink(dir_ + "/a dir", dir_ + "/link");
    std::filesystem::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ExecutorInternalCommands, Matching) {
  struct Case {
    std::string command;
    std::optional<std::uint32_t> status;  // empty: for the shell
    std::string output;
  } cases[] = {
      {"halvane-internal-ping", 0, "HV_SSH_READY\n"},
      {"halvane-internal-ping ", std::nullopt, ""},
      {" halvane-internal-ping", std::nullopt, ""},
      {"halvane-internal-dir " + encodeBase64URL(dir_), 0, ""},
      {"halvane-internal-dir", std::nullopt, ""},  // the prefix includes its blank
      {"halvane-internal-dir\t" + encodeBase64URL(dir_), std::nullopt, ""},
      {" halvane-internal-dir " + encodeBase64URL(dir_), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.command + "]");
    auto reply = internalCommand(c.command);
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->status, *c.status);
    EXPECT_EQ(reply->output, c.output);
  }
}

TEST_F(ExecutorInternalCommands, DirectoryCheck) {
  // "Lh" is 001011 100001: the first eight bits are 0x2E, ".", and 0001 is left over. The NUL case
  // would name the existing dir_ if cut at the NUL, so 44 shows that it is refused.
  struct Case {
    std::string name, argument;
    std::uint32_t status;
  } cases[] = {
      {"directory with a blank", encodeBase64URL(dir_ + "/a dir"), 0},
      {"symlink to a directory", encodeBase64URL(dir_ + "/link"), 0},
      {"surrounding white space", " \t" + encodeBase64URL(dir_) + "\n ", 0},
      {"relative path", encodeBase64URL("."), 0},
      {"bits after the last byte", "Lh", 0},  // "." with a stray bit set
      {"regular file", encodeBase64URL(dir_ + "/file"), 44},
      {"missing", encodeBase64URL(dir_ + "/missing"), 44},
      {"dangling symlink", encodeBase64URL(dir_ + "/dangling"), 44},
      {"empty", "", 44},
      {"decodes to nothing", "   ", 44},
      {"NUL cuts the path", encodeBase64URL(dir_ + std::string("\0/file", 6)), 44},
      {"padding", encodeBase64URL(dir_) + "=", 44},
      {"bad character", encodeBase64URL(dir_) + "*", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = internalCommand("halvane-internal-dir " + c.argument);
    // Once the prefix matches, a bad argument is answered with 44 and does not fall through to the
    // shell.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->output, "");
  }
}

}  // namespace
}  // namespace halvane
