// Every reader of outside JSON (the saved record, each service reply) against the inputs
// that once ended the process or slipped through: numbers beyond a double, values of the
// wrong kind, truncated text. Each must come back as an error value with a readable text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fields.h"
#include "core/json_raw.h"
#include "core/state.h"
#include "service/pairing.h"
#include "service/wire.h"

namespace halvane {
namespace {

// Pairs a label with one decoder, whose value type is hidden behind Status so that decoders with
// different results fit one table. The label also selects: NestedRecordsOfTheWrongKindFail picks
// its reader by it.
struct Reader {
  const char* name;
  std::function<Status(const std::string&)> read;
};

template <class T>
Status statusOf(const Result<T>& r) {
  if (r) return {};
  return r.error();
}

// Built on the first call and shared after that. A reader added here gets each number input at
// once, but wrong-kind cases only where that test names its label.
const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"state.json", [](const std::string& t) { return statusOf(decodeState(t)); }},
      {"/redeem reply", [](const std::string& t) { return statusOf(decodePairingResponse(t)); }},
      {"/tunnel reply", [](const std::string& t) { return statusOf(decodeTunnelReply(t)); }},
      {"/workspaces reply", [](const std::string& t) { return statusOf(decodeWorkspaceReply(t)); }},
  };
  return all;
}

TEST(JsonReading, NumbersBeyondADoubleAreErrorsNotCrashes) {
  // Each reader gets each: a known integer member, an unknown member, a nested one, and a
  // number in an array deep inside an unknown member.
  const std::vector<std::string> inputs = {
      R"({"version":1e400})",
      R"({"port":1e309})",
      R"({"unknown":1e999})",
      R"({"tunnel":{"port":1e309}})",
      R"({"tunnel":{"remotePort":-1e400}})",
      R"({"x":[1,{"y":[1e400]}]})",
      "{\n  \"deviceId\": \"d\",\n  \"extra\": 1E+400\n}",
  };
  for (const auto& reader : readers()) {
    for (const auto& input : inputs) {
      Status st = reader.read(input);
      ASSERT_FALSE(st.ok()) << reader.name << ": " << input;
      const std::string& text = st.error().message();
      EXPECT_EQ(text.find("json.exception"), std::string::npos) << reader.name << ": " << text;
      EXPECT_NE(text.find("out of range"), std::string::npos) << reader.name << ": " << text;
    }
  }
}

TEST(JsonReading, FailuresNameTheirPlaceInPlainWords) {
  struct Case {
    const char* input;
    const char* want;  // a piece of the error text
  };
  const Case cases[] = {
      {"{\n  \"version\": 3,\n  \"port\": 1e400\n}", "line 3, column 11: the number 1e400 is out of range"},
      {"{\"a\": tru}", "invalid literal"},
      {"{\"a\": 1", "line 1, column 8: unexpected end of input"},
      {"", "line 1, column 1: unexpected end of input"},
      {"{\"a\":\"\x01\"}", "line 1, column 7"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    const std::string& text = parsed.error().message();
    EXPECT_EQ(text.rfind("invalid JSON at ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find("[json."), std::string::npos) << text;
  }
  // A huge bad token is not copied whole into the message.
  std::string longToken = "{\"a\": \"" + std::string(100000, 'x');
  // The string is never closed, so the bad token runs on to the end of the input.
  auto parsed = json::parse(longToken);
  ASSERT_FALSE(parsed.ok());
  EXPECT_LT(parsed.error().message().size(), 400u);
}

TEST(JsonReading, NestedRecordsOfTheWrongKindFail) {
  struct Case {
    const char* reader;
    std::string input;
  };
  std::vector<Case> cases;
  // Each piece is JSON text: the key tunnel with 5 gives {"tunnel":5}. The last piece wraps an
  // object in an array, which must not be unwrapped. null is left out because a null relay is
  // valid.
  for (const char* bad : {R"("x")", "5", "[]", "true", R"([{"host":"h"}])"}) {
    for (const char* key : {"tunnel", "relay"}) {
      cases.push_back({"state.json", std::string("{\"") + key + "\":" + bad + "}"});
    }
    cases.push_back({"/redeem reply", std::string("{\"tunnel\":") + bad + "}"});
    cases.push_back({"/redeem reply", std::string("{\"workspace\":") + bad + "}"});
    cases.push_back({"/tunnel reply", std::string("{\"tunnel\":") + bad + "}"});
    cases.push_back({"/workspaces reply", std::string("{\"workspace\":") + bad + "}"});
  }
  for (const auto& c : cases) {
    for (const auto& reader : readers()) {
      // c.reader must equal a label in readers() exactly, since a case runs only where the two
      // match. The std::string makes this compare characters, not pointers.
      if (std::string(reader.name) != c.reader) continue;
      EXPECT_FALSE(reader.read(c.input).ok()) << c.reader << ": " << c.input;
    }
  }
}

TEST(JsonReading, NullRelayMeansNoRelayAndAnObjectIsRead) {
  auto none = decodeState(R"({"relay":null})");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->Relay.has_value());
  auto some = decodeState(R"({"relay":{"host":"192.0.2.1","apiPort":32146,"code":"C"}})");
  ASSERT_TRUE(some.ok()) << some.error().message();
  ASSERT_TRUE(some->Relay.has_value());
  EXPECT_EQ(some->Relay->Host, "192.0.2.1");
  EXPECT_EQ(some->Relay->APIPort, 32146);
}

// The result is plain text with no error value, so an unusable body gives an empty string. The
// first body has a good error member, yet its text is given up along with the number beside it.
TEST(JsonReading, ErrorReplyTextSurvivesHostileBodies) {
  EXPECT_EQ(decodeErrorReply(R"({"error":"配对码已过期"})"), "配对码已过期");
  for (const char* body : {R"({"error":"x","n":1e400})", R"({"error":5})", "[]", "", "null", "{"}) {
    EXPECT_EQ(decodeErrorReply(body), "") << body;
  }
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

// A relay carries JSON values as their senders wrote them.
TEST(JsonRaw, CompactKeepsOrderNumbersAndEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" { \"b\" : 1 ,\n\t\"a\" : [ 1.50 , 2e3 , -0 ] } ", R"({"b":1,"a":[1.50,2e3,-0]})"},
      {R"(123456789012345678901234567890)", "123456789012345678901234567890"},
      {R"(" keep  blanks \" and \\ \u00e9 ")", R"(" keep  blanks \" and \\ \u00e9 ")"},
      {R"({"h":"<a href='x'>&</a>"})", R"({"h":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
      {"\xEF\xBB\xBF{ }", "{}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(json::parse(c.in)) << c.in;
    EXPECT_EQ(json::compact(c.in), c.out) << c.in;
  }
}

TEST(JsonRaw, RawMemberIsTheTextOfTheMemberTheReadersPick) {
  struct Case {
    const char* object;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a": 1, "body" : { "x" : [1, "]}"] } , "c": 2})", "body", R"({ "x" : [1, "]}"] })"},
      {R"({"BODY": "upper", "body": "exact"})", "body", R"("exact")"},
      {R"({"Body": 7})", "body", "7"},
      {R"({"body": 1, "body": 2})", "body", "2"},
      {R"({"b\u006fdy": true})", "body", "true"},
      {R"({"body": null})", "body", std::nullopt},
      {R"({"other": {"body": 1}})", "body", std::nullopt},
      {"\xEF\xBB\xBF{\"body\":\"bom\"}", "body", R"("bom")"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.object);
    ASSERT_TRUE(parsed) << c.object;
    auto raw = json::rawMember(c.object, *parsed, c.key);
    EXPECT_EQ(raw ? std::optional<std::string>(*raw) : std::nullopt, c.want) << c.object;
  }
}

}  // namespace
}  // namespace halvane
