// Exec requests whose command holds NUL bytes. No command line can carry one, so a small
// paramiko client (tests/support/exec_bytes.py) sends the SSH string exactly as given.
#include <unistd.h>

#include <string>

#include "core/encoding.h"
#include "executor_test_support.h"
#include "gtest/gtest.h"
#include "test_process.h"

namespace halvane::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(ExecutorNulBytes, ACommandWithANulIsNeverRunShortened) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  TempDir dir;
  makeKeyPair(dir.file("host"));
  makeKeyPair(dir.file("access"));
  ExecutorHarness harness(dir.file("host"), dir.file("access.pub"), kUser);
  const std::string marker = dir.file("ran");

  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string command;
    int status;
    std::string out;
    std::string errPiece;  // "" for an empty standard error
  };
  const Case cases[] = {
      // The probe only when the whole command is the word.
      {"probe with a tail", "halvane-internal-ping\0x"s, 127, "", "connector failed to start command: "},
      {"probe alone", "halvane-internal-ping", 0, "HV_SSH_READY\n", ""},
      // The shell never sees the part before the NUL.
      {"shell command with a tail", "touch " + marker + "\0; echo there"s, 127, "",
       "connector failed to start command: "},
      {"NUL alone", "\0"s, 127, "", "connector failed to start command: "},
      // A NUL in the encoded part is outside the base64 alphabet; one in the decoded path
      // would name a shorter path.
      {"directory check with a tail", "halvane-internal-dir " + encodeBase64URL("/") + "\0x"s, 44, "", ""},
      {"directory check of a path with a NUL", "halvane-internal-dir " + encodeBase64URL("/tmp\0/x"s), 44, "",
       ""},
      {"directory check of /", "halvane-internal-dir " + encodeBase64URL("/"), 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = runCommand({.argv = {kPython, HALVANE_SOURCE_DIR "/tests/support/exec_bytes.py",
                                  std::to_string(harness.port()), kUser, dir.file("access"), hex(c.command)},
                         .name = "exec_bytes"});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    if (c.errPiece.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    } else {
      EXPECT_NE(r.err.find(c.errPiece), std::string::npos) << c.what << ": " << r.err;
      EXPECT_NE(r.err.find("NUL"), std::string::npos) << c.what << ": " << r.err;
    }
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the part before the NUL was run";
}

}  // namespace
}  // namespace halvane::test
