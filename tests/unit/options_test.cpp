#include "entry/options.h"

#include <gtest/gtest.h>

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
      {{"-persistent", "false"}, Outcome::kOk, "", true, ""},  // a switch never takes the next argument
      {{"-code", "A", "rest", "-persistent"}, Outcome::kOk, "A", false, ""},  // stops at a non-option
      {{"--", "-persistent"}, Outcome::kOk, "", false, ""},
      {{"-", "-persistent"}, Outcome::kOk, "", false, ""},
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
      {"add-workspace", false}, {"api", true},         {"background", false},  {"code", true},
      {"config-dir", true},     {"device-name", true}, {"gateway-code", true}, {"lan-gateway", false},
      {"pair-only", false},     {"persistent", false}, {"phone-code", true},   {"reset", false},
      {"save-pairing", false},  {"version", false},    {"via-phone", true},    {"workspace", true},
      {"workspace-name", true}};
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

}  // namespace
}  // namespace halvane
