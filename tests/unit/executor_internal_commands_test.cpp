#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "executor/internal_commands.h"
#include "gtest/gtest.h"

namespace halvane {
namespace {

TEST(ExecutorBase64, DecodesUnpaddedUrlSafeOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"-_-_", std::string("\xfb\xff\xbf")},  // the two URL-safe characters
      {"Zg==", std::nullopt},                 // padding
      {"+/+/", std::nullopt},                 // standard alphabet
      {"Zm9vY", std::nullopt},                // a length no encoder makes
      {"Zm 9v", std::nullopt},
      {"Zm\n9v", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeRawUrlBase64(c.text), c.bytes);
  }
}

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    for (bits += 8; bits >= 6; bits -= 6) out.push_back(kAlphabet[(acc >> (bits - 6)) & 63]);
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

class ExecutorInternalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path() / "halvane-unit.XXXXXX";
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
      {"halvane-internal-dir " + encode(dir_), 0, ""},
      {"halvane-internal-dir", std::nullopt, ""},  // the prefix includes its blank
      {"halvane-internal-dir\t" + encode(dir_), std::nullopt, ""},
      {" halvane-internal-dir " + encode(dir_), std::nullopt, ""},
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
  struct Case {
    std::string name, argument;
    std::uint32_t status;
  } cases[] = {
      {"directory with a blank", encode(dir_ + "/a dir"), 0},
      {"symlink to a directory", encode(dir_ + "/link"), 0},
      {"surrounding white space", " \t" + encode(dir_) + "\n ", 0},
      {"relative path", encode("."), 0},
      {"regular file", encode(dir_ + "/file"), 44},
      {"missing", encode(dir_ + "/missing"), 44},
      {"dangling symlink", encode(dir_ + "/dangling"), 44},
      {"empty", "", 44},
      {"decodes to nothing", "   ", 44},
      {"NUL cuts the path", encode(dir_ + std::string("\0/file", 6)), 44},
      {"padding", encode(dir_) + "=", 44},
      {"bad character", encode(dir_) + "*", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = internalCommand("halvane-internal-dir " + c.argument);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->output, "");
  }
}

}  // namespace
}  // namespace halvane
