// Codes, keys, proofs and sealed envelopes of the LAN gateway protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/proof.h"

namespace halvane::gateway {
namespace {

// Expected for a nonce of the wrong length or text that is not unpadded base64url. Data that
// decodes but is too short to open gets kTampered instead.
constexpr const char* kInvalid = "手机网关请求无效";
constexpr const char* kTampered = "手机网关配对码错误或数据被篡改";

// Writes the high half of each byte first, so 0xa6 becomes "a6", the form of the key pinned below.
std::string hex(const gatewayKeyBytes& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(GatewayCode, Normalises) {
  // Some literals are split because a hex escape swallows every hex digit after it: "\xa0"
  // followed directly by "abc" would be read as one oversized escape. In "- ab -" the blanks are
  // at the ends only once the hyphens are gone, so trimming before that step alone would leave "
  // AB ".
  struct Case {
    const char* typed;
    const char* normal;
  } cases[] = {
      {" ab-cd-ef ", "ABCDEF"},
      {"ABCDEF", "ABCDEF"},
      {"ab cd", "AB CD"},  // inner blanks stay
      {" - - ", ""},       // hyphens and blanks only
      {"---", ""},
      {"- ab -", "AB"},  // a blank bared by a removed hyphen goes too
      {"\xc2\xa0"
       "abc\xe3\x80\x80",
       "ABC"},  // no-break and ideographic spaces around
      {"a\xe2\x80\x93"
       "b",
       "A\xe2\x80\x93"
       "B"},                                       // an en dash is not a hyphen
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // é → É
      {"\xd0\xb6-\xcf\x89", "\xd0\x96\xce\xa9"},   // Cyrillic and Greek
      {"a\xff"
       "b",
       "A\xef\xbf\xbd"
       "B"},                                     // invalid UTF-8 becomes U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // a cut sequence, byte by byte
      {"12-34\n", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string once = normalizeGatewayCode(c.typed);
    EXPECT_EQ(once, c.normal);
    // A code may be normalised at several points on its way. If a second pass changed it, the two
    // sides could derive different keys from the same typed code.
    EXPECT_EQ(normalizeGatewayCode(once), once);  // idempotent
    EXPECT_EQ(gatewayKey(c.typed), gatewayKey(once));
  }
}

// The label and the hash are protocol constants: the phone app derives the same key.
TEST(GatewayCode, KeyMatchesTheProtocol) {
  // Pinned values catch what a round trip cannot: if sealing and opening changed together, the
  // tests below would still pass while peers deriving the old key would fail.
  EXPECT_EQ(hex(gatewayKey(" ab-cd-ef ")),
            "a6829a54ac144f958bade410808cd6d4f274d55ee9697a9a71feb3216a3dffe4");
  EXPECT_EQ(gatewayProof("ABCDEF", "HVG1DISC?nonce"), "Fzavx4WvlvBtnhm1ChkdPflIqm2j4GpvBsOXoQSZDO4");
  EXPECT_NE(gatewayKey("ABCDEF"), gatewayKey("ABCDEG"));
}

TEST(GatewayProof, IsAlways43URLSafeCharacters) {
  for (std::string message :
       std::vector<std::string>{"", "x", "HVG1DISC?abc", std::string(5000, 'z'), std::string("a\0b", 3)}) {
    // 43 characters are 32 bytes without padding: 42 characters carry 252 of the 256 bits and the
    // last one carries the remaining 4. The length does not depend on the message, which may be
    // empty or contain a NUL.
    std::string proof = gatewayProof("CODE12", message);
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_EQ(proof.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The code is spelt differently here on purpose: "code-12" and "CODE12" normalise alike, so
    // the raw bytes must encode to the same proof.
    auto raw = gatewayProofRaw("code-12", message);
    EXPECT_EQ(encodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
              proof);
  }
}

TEST(GatewayProof, ComparesWholeValues) {
  const std::string p = gatewayProof("CODE12", "m");
  std::string lastByte = p;
  // Flipping the lowest bit of the last character keeps the length, so a comparison that stopped
  // early would miss the difference. The 42-character prefix and the extra "A" cover unequal
  // lengths from both sides.
  lastByte.back() ^= 1;
  struct Case {
    std::string received;
    std::string expected;
    bool equal;
  } cases[] = {
      {p, p, true},        {lastByte, p, false}, {p.substr(0, 42), p, false},
      {p + "A", p, false}, {"", p, false},       {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(proofsEqual(c.received, c.expected), c.equal) << c.received;
}

TEST(GatewayEnvelope, OpensUnderEveryFormOfTheSameCode) {
  const nlohmann::json payload = {{"method", "POST"}, {"path", "/redeem"}, {"body", {{"code", "<x&y>"}}}};
  auto a = sealGatewayPayload(" ab-cd-ef ", payload);
  auto b = sealGatewayPayload(" ab-cd-ef ", payload);
  ASSERT_TRUE(a && b);
  // 12 random bytes make 16 base64url characters with no padding.
  EXPECT_EQ(a->Nonce.size(), 16u);
  EXPECT_NE(*a, *b);  // a fresh nonce per seal
  for (const auto* env : {&*a, &*b}) {
    // Sealed under the code as typed and opened under its normal form, so this works only if both
    // directions normalise before deriving the key.
    auto opened = openGatewayPayload("ABCDEF", env->Nonce, env->Data);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, payload);
  }
}

TEST(GatewayEnvelope, RefusesAlteredOrMalformedEnvelopes) {
  auto env = sealGatewayPayload("ABCDEF", nlohmann::json{{"status", 200}});
  ASSERT_TRUE(env);
  const std::string nonce = *decodeBase64URL(env->Nonce);
  const std::string data = *decodeBase64URL(env->Data);
  // Alters one bit of the decoded bytes and encodes them again. The text stays valid base64url of
  // the same length, so the refusal must come from authentication and not from the format checks.
  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x01;
    return encodeBase64URL(s);
  };
  // The padded data row adds what its length would call for: "==" when two characters are left
  // over, otherwise "=". The nonce rows go below and above the 12 bytes expected: 8, 12 + 4 = 16,
  // and none.
  struct Case {
    std::string name;
    std::string code;
    std::string nonce;
    std::string data;
    const char* error;
  } cases[] = {
      {"wrong code", "ABCDEG", env->Nonce, env->Data, kTampered},
      {"padded nonce", "ABCDEF", env->Nonce + "==", env->Data, kInvalid},
      {"padded data", "ABCDEF", env->Nonce, env->Data + (env->Data.size() % 4 == 2 ? "==" : "="), kInvalid},
      {"standard alphabet", "ABCDEF", env->Nonce, "+/" + env->Data.substr(2), kInvalid},
      {"8-byte nonce", "ABCDEF", encodeBase64URL(nonce.substr(0, 8)), env->Data, kInvalid},
      {"16-byte nonce", "ABCDEF", encodeBase64URL(nonce + "1234"), env->Data, kInvalid},
      {"empty nonce", "ABCDEF", "", env->Data, kInvalid},
      {"data shorter than a tag", "ABCDEF", env->Nonce, encodeBase64URL(data.substr(0, 15)), kTampered},
      {"no data", "ABCDEF", env->Nonce, "", kTampered},
  };
  for (const auto& c : cases) {
    auto opened = openGatewayPayload(c.code, c.nonce, c.data);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.error) << c.name;
  }
  for (size_t i = 0; i < nonce.size(); ++i) {
    auto opened = openGatewayPayload("ABCDEF", flip(nonce, i), env->Data);
    ASSERT_FALSE(opened) << "nonce byte " << i;
    EXPECT_EQ(opened.error().message(), kTampered);
  }
  // Covers the whole of the data, tag included, so no position may be changed unnoticed.
  for (size_t i = 0; i < data.size(); ++i) {
    auto opened = openGatewayPayload("ABCDEF", env->Nonce, flip(data, i));
    ASSERT_FALSE(opened) << "data byte " << i;
    EXPECT_EQ(opened.error().message(), kTampered);
  }
}

// sealGatewayText takes any text, which lets these cases put unusable JSON inside a valid
// envelope. 1e400 is too large for a double, and the 300 nested arrays are well formed but too
// deep. Decryption succeeds, so the error must be neither of the two envelope messages.
TEST(GatewayEnvelope, PlaintextErrorsPassThrough) {
  for (std::string plain :
       std::vector<std::string>{"not json", "{\"n\":1e400}", std::string(300, '[') + std::string(300, ']')}) {
    auto env = sealGatewayText("ABCDEF", plain);
    ASSERT_TRUE(env);
    auto opened = openGatewayPayload("ABCDEF", env->Nonce, env->Data);
    ASSERT_FALSE(opened) << plain;
    EXPECT_NE(opened.error().message(), kTampered);
    EXPECT_NE(opened.error().message(), kInvalid);
    // The same envelope opens as plain text, which shows that only the JSON step refused it.
    EXPECT_EQ(openGatewayText("ABCDEF", env->Nonce, env->Data).value(), plain);
  }
}

TEST(GatewayEnvelope, EncodesAndDecodesTheWireForm) {
  EXPECT_EQ(encodeGatewayEnvelope({"AAAA", "BB-_"}), R"({"nonce":"AAAA","data":"BB-_"})");
  // Member names match in either letter case, unknown members are skipped, and a missing or null
  // member reads as empty. A number out of range spoils the whole text even in a member nobody
  // reads.
  struct Case {
    const char* text;
    bool ok;
    gatewayEnvelope want;
  } cases[] = {
      {R"({"nonce":"n","data":"d"})", true, {"n", "d"}},
      {R"({"NONCE":"n","Data":"d","extra":[1,{"x":null}]})", true, {"n", "d"}},
      {R"({"data":"d"})", true, {"", "d"}},
      {R"({"nonce":null,"data":"d"})", true, {"", "d"}},
      {R"({"nonce":5,"data":"d"})", false, {}},
      {R"({"nonce":"n","data":"d","x":1e400})", false, {}},
      {R"(["n","d"])", false, {}},
      {R"("x")", false, {}},
      {"{\"nonce\":\"n\0\"}", false, {}},
      {"", false, {}},
      {"{\"nonce\":\"\xff\"}", false, {}},
  };
  for (const auto& c : cases) {
    auto env = decodeGatewayEnvelope(c.text);
    EXPECT_EQ(env.ok(), c.ok) << c.text;
    // A wrong verdict is already reported above; the check on env keeps a refused result from
    // being dereferenced.
    if (env && c.ok) {
      EXPECT_EQ(*env, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace halvane::gateway
