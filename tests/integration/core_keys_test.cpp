// Key files as OpenSSH's own tool reads and writes them.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/keys.h"
#include "core/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvane-keys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(KeyFiles, OurKeysAreReadBySshKeygen) {
  for (const char* comment : {"halvane-tunnel", "halvane-local-host"}) {
    auto key = generateSigner(comment);
    ASSERT_TRUE(key.ok()) << key.error().message();
    std::string path = dir_ + "/" + comment;
    std::ofstream(path) << key->fileText;
    ::chmod(path.c_str(), 0600);
    int status = -1;
    std::string pub = run("ssh-keygen -y -f '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(trimSpace(pub)), authorizedKey(key->signer) + " " + comment);
    // PEM armour with 64-character lines.
    const std::string header = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    EXPECT_TRUE(key->fileText.starts_with(header));
    EXPECT_EQ(key->fileText.find('\n', header.size()) - header.size(), 64u);
  }
}

TEST_F(KeyFiles, SshKeygenKeysLoadAndProtectedOnesDoNot) {
  const struct {
    const char* type;
    const char* passphrase;
    bool loads;
  } cases[] = {{"ed25519", "", true}, {"rsa -b 2048", "", true}, {"ed25519", "secret", false}};
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir_ + "/k" + std::to_string(i++);
    int status = -1;
    run(std::string("ssh-keygen -q -t ") + c.type + " -N '" + c.passphrase + "' -C made-by-keygen -f '" +
            path + "'",
        &status);
    ASSERT_EQ(status, 0);
    auto key = parsePrivateKey(*readFile(path));
    EXPECT_EQ(key.ok(), c.loads) << c.type << " " << c.passphrase;
    // The same file with anything after a NUL byte is not that key any more.
    EXPECT_FALSE(parsePrivateKey(*readFile(path) + std::string("\0junk", 5)).ok()) << c.type;
    if (!key.ok()) continue;
    std::string pubLine(trimSpace(*readFile(path + ".pub")));
    EXPECT_EQ(pubLine, authorizedKey(*key) + " made-by-keygen");
    auto parsed = parseAuthorizedKey(pubLine);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->wireBlob(), key->wireBlob());
  }
}

TEST(AuthorizedKeyLines, OptionsAndCommentsAreAccepted) {
  auto key = generateSigner("x");
  ASSERT_TRUE(key.ok());
  std::string line = authorizedKey(key->signer);
  EXPECT_EQ(line, std::string(trimSpace(line)));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const std::string good[] = {line, line + " a comment", "  " + line + "\n",
                              "restrict,command=\"echo a b\" " + line + " c"};
  for (const auto& l : good) {
    auto parsed = parseAuthorizedKey(l);
    ASSERT_TRUE(parsed.ok()) << l;
    EXPECT_EQ(parsed->wireBlob(), key->signer.wireBlob());
  }
  // A NUL byte cuts the text that the library's C interface sees: the key before it
  // would pass for the whole line.
  const std::string bad[] = {"",
                             "ssh-ed25519",
                             "ssh-ed25519 !!!!",
                             "ssh-rsa " + line.substr(12),
                             "garbage line here",
                             line + std::string("\0junk", 5),
                             std::string("ssh-ed25519\0x ", 14) + line.substr(12)};
  for (const auto& l : bad) EXPECT_FALSE(parseAuthorizedKey(l).ok()) << l;
}

}  // namespace
}  // namespace halvane
