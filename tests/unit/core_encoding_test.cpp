/*
 * Checks the Base64, URL-safe Base64 and hex encoders against fixed tables, and both Base64
 * decoders against their own encoders and against malformed text. Decoding results pass through
 * one helper that turns a refusal into an empty optional, so accepted and refused inputs share a
 * table. The URL-safe decoder is tested in two modes, which differ only in how they treat leftover
 * bits.
 */
#include <optional>
#include <string>

#include "core/encoding.h"
#include "gtest/gtest.h"

namespace halvane {
namespace {

// Drops the error, so the tables check that a text is refused but not with which message.
std::optional<std::string> maybe(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// RFC 4648's test vectors, in both alphabets.
TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string bytes, standard, urlSafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encodeBase64(c.bytes), c.standard);
    EXPECT_EQ(encodeBase64URL(c.bytes), c.urlSafe);
    EXPECT_EQ(maybe(decodeBase64(c.standard)), c.bytes);
    EXPECT_EQ(maybe(decodeBase64URL(c.urlSafe)), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(maybe(decodeBase64(encodeBase64(bytes))), bytes);
    EXPECT_EQ(maybe(decodeBase64URL(encodeBase64URL(bytes))), bytes);
    // Appending after the checks makes round n test n bytes, from 0 to 69, so each remainder
    // modulo 3 occurs. The values wrap at 256: 250, then 31 (287 - 256), then 68.
    bytes += static_cast<char>(n * 37 + 250);
  }
}

// In "Zh==" the digits are 25 and 33, which give the byte for "f" and four leftover bits 0001.
// "Zg==" gives the same byte with 0000, so accepting both would let two texts stand for one value.
TEST(Base64, StandardFormRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zg==", std::string("f")}, {"Zg", std::nullopt},        // padding left out
      {"Zg=", std::nullopt},                                   // padding cut short
      {"Z===", std::nullopt},                                  // three "=" stand for no whole byte
      {"====", std::nullopt},     {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z=g=", std::nullopt},     {"Zh==", std::nullopt},      // bits after the byte
      {"-_-_", std::nullopt},                                  // URL-safe alphabet
      {"Zm9v\n", std::nullopt},   {"Zm 9", std::nullopt},     {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maybe(decodeBase64(c.text)), c.bytes);
  }
}

TEST(Base64URL, DecodesTheStrictFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> strict, lenient;  // StrayBits::refuse, StrayBits::ignore
  } cases[] = {
      {"", "", ""},
      {"Zg", "f", "f"},
      {"Zm8", "fo", "fo"},
      {"-_8", "\xfb\xff", "\xfb\xff"},
      {"AB", std::nullopt, std::string(1, '\0')},  // bits after the byte
      {"AAB", std::nullopt, std::string(2, '\0')},
      {"Zg==", std::nullopt, std::nullopt},  // padding
      {"AAA=", std::nullopt, std::nullopt},
      {"+/+/", std::nullopt, std::nullopt},  // standard alphabet
      {"A", std::nullopt, std::nullopt},     // a length no encoder makes
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zm 9v", std::nullopt, std::nullopt},
      {"Zm\n9v", std::nullopt, std::nullopt},
      {"AA\n", std::nullopt, std::nullopt},
      {std::string("Zm9\0", 4), std::nullopt, std::nullopt},
      {std::string("AA\0A", 4), std::nullopt, std::nullopt},
      {"+/8", std::nullopt, std::nullopt},  // standard alphabet at a length both forms share
      {"Zm9v\xc3\xa9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maybe(decodeBase64URL(c.text)), c.strict);
    // Ignoring stray bits excuses nothing else. "AB" holds twelve bits, eight zeros and then 0001,
    // and decodes to one zero byte here, while padding, spaces and foreign letters are still
    // refused.
    EXPECT_EQ(maybe(decodeBase64URL(c.text, StrayBits::ignore)), c.lenient);
  }
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\xff\x80\x7f", "ff807f"},  // the high bit is no sign
      {"Az", "417a"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeHex(c.bytes), c.hex) << c.hex;
}

}  // namespace
}  // namespace halvane
