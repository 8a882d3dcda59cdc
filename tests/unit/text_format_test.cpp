/*
 * Covers the small text helpers: placeholder formatting, durations as text, path cleaning and
 * trimming. They are pure functions from input to output, so the tests are mostly tables of pairs.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "core/paths.h"
#include "core/text.h"

namespace halvane {
namespace {

TEST(Format, SubstitutesInOrder) {
  EXPECT_EQ(format("连接中断：%v；%s 后自动重试……", Error("boom"), std::chrono::seconds(60)),
            "连接中断：boom；1m0s 后自动重试……");
  EXPECT_EQ(format("HTTP %d", 502), "HTTP 502");
  EXPECT_EQ(format("100%% %s", "done"), "100% done");
  EXPECT_EQ(format("%s and %s", "one"), "one and %s");  // a missing argument stays visible
}

// Smaller units are kept once a larger one appears, even at zero: 3600 seconds is 1h0m0s, not 1h.
TEST(Format, DurationsPrintWithUnitLetters) {
  const std::pair<int, const char*> cases[] = {{2, "2s"},    {32, "32s"},      {60, "1m0s"},
                                               {61, "1m1s"}, {3600, "1h0m0s"}, {0, "0s"}};
  for (auto [secs, text] : cases) EXPECT_EQ(toText(std::chrono::seconds(secs)), text);
}

// Works on the text without asking the file system. In "a/../../b" the first ".." cancels "a" and
// the second stays, giving "../b"; at the root it is dropped. Spaces belong to the name.
TEST(Paths, CleanIsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"/x/ y /", "/x/ y "},
      {"..", ".."},
      {" dir ", " dir "},
      {"a/b/../c", "a/c"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(Text, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t AB12\r\n"), "AB12");
  // U+3000 in front and U+00A0 behind. The literal is split because A and B are hex digits and
  // would otherwise be read as part of the \x80 escape.
  EXPECT_EQ(trimSpace("\xe3\x80\x80"
                      "AB12"
                      "\xc2\xa0"),
            "AB12");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_TRUE(isBlank(" \n\t"));
  EXPECT_EQ(toLowerASCII("UnAuthorized 授权"), "unauthorized 授权");
}

}  // namespace
}  // namespace halvane
