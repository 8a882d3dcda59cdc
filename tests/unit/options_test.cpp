#include "entry/options.h"

#include <gtest/gtest.h>

#include <cstring>

#include "autostart/process_identity.h"
#include "core/option_table.h"

namespace halvane {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(Options, ParsesTheOptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string code;
    bool persistent;
    std::string configDir;
  };
  const Case cases[] = {
      {{}, Outcome::kOk, "", false, ""},
      {{"-code", "AB12"}, Outcome::kOk, "AB12", false, ""},
      {{"--code=AB12"}, Outcome::kOk, "AB12", false, ""},
      {{"--code", "-persistent"},
       Outcome::kOk,
       "-persistent",
       false,
       ""},  // a text option takes the next argument
      {{"-persistent", "-code", "X"}, Outcome::kOk, "X", true, ""},
      {{"--persistent=true"}, Outcome::kOk, "", true, ""},
      {{"--persistent", "--persistent=false"}, Outcome::kOk, "", false, ""},
      // A switch never takes the next argument, which is then an operand, and operands are
      // refused wherever they stand: dropping them would drop the options after them too.
      {{"-persistent", "false"}, Outcome::kError, "", false, ""},
      {{"-code", "A", "rest", "-persistent"}, Outcome::kError, "", false, ""},
      {{"ABCD-1234", "--persistent"}, Outcome::kError, "", false, ""},
      {{"--", "-persistent"}, Outcome::kError, "", false, ""},
      {{"-", "-persistent"}, Outcome::kError, "", false, ""},
      {{"-persistent", "--"}, Outcome::kOk, "", true, ""},
      {{"-config-dir= spaced "}, Outcome::kOk, "", false, " spaced "},
      {{"-code=a=b"}, Outcome::kOk, "a=b", false, ""},
      {{"-h"}, Outcome::kHelp, "", false, ""},
      {{"--help"}, Outcome::kHelp, "", false, ""},
      {{"--bogus"}, Outcome::kError, "", false, ""},
      {{"-code"}, Outcome::kError, "", false, ""},
      {{"-persistent=yes"}, Outcome::kError, "", false, ""},
      {{"---code"}, Outcome::kError, "", false, ""},
      {{"-=x"}, Outcome::kError, "", false, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    auto p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    if (p.outcome != Outcome::kOk) continue;
    EXPECT_EQ(p.options.code, c.code) << label;
    EXPECT_EQ(p.options.persistent, c.persistent) << label;
    EXPECT_EQ(p.options.configDir, c.configDir) << label;
  }
}

TEST(Options, ProblemsAreOneLine) {
  EXPECT_EQ(parseOptions({"--bogus"}).problem, "flag provided but not defined: -bogus");
  EXPECT_EQ(parseOptions({"-code"}).problem, "flag needs an argument: -code");
  EXPECT_EQ(parseOptions({"-reset=1"}).problem, "invalid boolean value \"1\" for -reset: parse error");
}

TEST(Options, UsageListsEveryOptionAlphabetically) {
  std::string usage = usageText("halvane-connector");
  const std::pair<const char*, bool> options[] = {
      {"add-workspace", false}, {"api", true},           {"background", false},  {"code", true},
      {"config-dir", true},     {"device-name", true},   {"gateway-code", true}, {"lan-gateway", false},
      {"pair-only", false},     {"persistent", false},   {"phone-code", true},   {"reset", false},
      {"save-pairing", false},  {"status", false},       {"version", false},     {"via-phone", true},
      {"workspace", true},      {"workspace-name", true}};
  size_t last = 0;
  for (auto [name, text] : options) {
    auto at = usage.find(std::string("  -") + name + (text ? " string\n" : "\n"));
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(usage.find("(default \"https://"), std::string::npos);
  EXPECT_EQ(usage.find("(default false)"), std::string::npos);
}

// The entry and autostart read the command line through one table: every option of it must
// land in a field of its kind, and autostart must skip a text option's value as the entry does.
TEST(Options, EveryOptionOfTheTableParsesAsItsKind) {
  for (const ConnectorOption& option : connectorOptions()) {
    const std::string name(option.name);
    SCOPED_TRACE(name);
    auto withValue = parseOptions({"--" + name + "=true"});
    EXPECT_EQ(withValue.outcome, Outcome::kOk) << withValue.problem;
    auto alone = parseOptions({"--" + name});
    if (option.takesValue) {
      EXPECT_EQ(alone.problem, "flag needs an argument: -" + name);
      EXPECT_FALSE(scanConnectorArguments({"--" + name, "--background"}).background);
    } else {
      EXPECT_EQ(alone.outcome, Outcome::kOk) << alone.problem;
      auto scanned = scanConnectorArguments({"--" + name, "--background"});
      EXPECT_TRUE(scanned.background);
    }
  }
}

// The codes leave the visible command line, read with the entry's own grammar; what is left
// still parses to the same options, so the program and autostart read it as before.
TEST(Options, SecretValuesAreOverwrittenInTheArgumentArea) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> visible;  // the arguments after hiding
  };
  const Case cases[] = {
      {{"--code", "AB12-CD"}, {"--code", "*******"}},
      {{"--code=AB12-CD"}, {"--code=*******"}},
      {{"-code", "AB12"}, {"-code", "****"}},
      {{"-code=AB=12"}, {"-code=*****"}},
      {{"--lan-gateway", "--gateway-code", "gw secret", "--config-dir", "/d"},
       {"--lan-gateway", "--gateway-code", "*********", "--config-dir", "/d"}},
      {{"-gateway-code=G1", "--via-phone", "auto", "--phone-code", "P2", "--code", "C3"},
       {"-gateway-code=**", "--via-phone", "auto", "--phone-code", "**", "--code", "**"}},
      {{"--persistent", "--code", "X", "--code=Y"}, {"--persistent", "--code", "*", "--code=*"}},
      {{"--persistent=true", "--code", "-persistent"}, {"--persistent=true", "--code", "***********"}},
      {{"--code="}, {"--code="}},
      // Not a code, as the entry reads it: another option's value, or a command line that the
      // entry refuses before anything runs (an operand, "--" before more words, an unknown option).
      {{"--device-name", "--code", "X"}, {"--device-name", "--code", "X"}},
      {{"--", "--code", "X"}, {"--", "--code", "X"}},
      {{"pair", "--code", "X"}, {"pair", "--code", "X"}},
      {{"--code"}, {"--code"}},
      {{"--bogus", "--code", "X"}, {"--bogus", "--code", "X"}},
      {{"---code", "X"}, {"---code", "X"}},
      {{"--workspace", "/a b", "--background"}, {"--workspace", "/a b", "--background"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // One contiguous area of NUL-terminated strings, as the kernel lays argv out.
    std::string area = "halvane-connector";
    area.push_back('\0');
    for (const auto& a : c.args) {
      area += a;
      area.push_back('\0');
    }
    std::vector<char*> argv;
    for (size_t at = 0; at < area.size(); at += std::strlen(area.data() + at) + 1)
      argv.push_back(area.data() + at);
    const std::string before = area;
    argv.push_back(nullptr);
    hideSecretOptionValues(static_cast<int>(argv.size() - 1), argv.data());

    ASSERT_EQ(area.size(), before.size());
    std::vector<std::string> visible(argv.begin() + 1, argv.end() - 1);
    EXPECT_EQ(visible, c.visible);
    auto was = parseOptions(c.args);
    auto now = parseOptions(visible);
    EXPECT_EQ(now.outcome, was.outcome);
    EXPECT_EQ(now.options.code.size(), was.options.code.size());
    EXPECT_EQ(now.options.gatewayCode.size(), was.options.gatewayCode.size());
    EXPECT_EQ(now.options.phoneCode.size(), was.options.phoneCode.size());
    EXPECT_EQ(now.options.configDir, was.options.configDir);
    EXPECT_EQ(now.options.deviceName, was.options.deviceName);
    EXPECT_EQ(scanConnectorArguments(visible).background, scanConnectorArguments(c.args).background);
  }
}

TEST(Options, UsageEndsWithTheAdviceToTypeTheCodeAtThePrompt) {
  std::string usage = usageText("halvane-connector");
  EXPECT_TRUE(usage.ends_with("\n\n" + codePromptAdvice() + "\n")) << usage;
  EXPECT_NE(codePromptAdvice().find("标准输入"), std::string::npos);
}

}  // namespace
}  // namespace halvane
