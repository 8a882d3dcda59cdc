// The one reader of JSON records: typed members, every mismatch an error value naming the
// member, the first error kept while the rest is still read.
#include <gtest/gtest.h>

#include <string>

#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/limits.h"

namespace halvane::json {
namespace {

struct Record {
  std::string name = "unset";
  std::int64_t port = -1;
  bool on = false;
};

Status readRecord(const nlohmann::json& value, Record& r, KeyMatch keys) {
  return RecordReader(value, "record", keys)
      .text("name", r.name)
      .number("port", r.port)
      .boolean("on", r.on)
      .status();
}

TEST(JsonRecord, MembersByTypeAndKeyMatch) {
  struct Case {
    std::string text;
    KeyMatch keys;
    std::string error;  // empty: read
    Record want;
  } cases[] = {
      {R"({"name":"a","port":22,"on":true})", KeyMatch::exact, "", {"a", 22, true}},
      {R"({})", KeyMatch::exact, "", {}},
      {R"({"name":null,"port":null,"extra":[1]})", KeyMatch::exact, "", {}},
      // Letter case: read only when asked for; an exact name wins over a look-alike.
      {R"({"NAME":"a","Port":22})", KeyMatch::exact, "", {}},
      {R"({"NAME":"a","Port":22})", KeyMatch::anyCase, "", {"a", 22, false}},
      {R"({"NAME":"b","name":"a"})", KeyMatch::anyCase, "", {"a", -1, false}},
      {R"({"NAME":5})", KeyMatch::exact, "", {}},
      {R"({"NAME":5})",
       KeyMatch::anyCase,
       "json: cannot unmarshal number into field name of type string",
       {}},
      // The first error is kept; the members after it are still read.
      {R"({"name":5,"port":"x","on":true})",
       KeyMatch::exact,
       "json: cannot unmarshal number into field name of type string",
       {"unset", -1, true}},
      {R"({"port":1.5})", KeyMatch::exact, "json: cannot unmarshal number into field port of type int", {}},
      {R"({"port":9223372036854775807})", KeyMatch::exact, "", {"unset", INT64_MAX, false}},
      {R"({"port":9223372036854775808})",
       KeyMatch::exact,
       "json: cannot unmarshal number into field port of type int",
       {}},
      {R"({"port":-9223372036854775808})", KeyMatch::exact, "", {"unset", INT64_MIN, false}},
      {R"({"on":"true"})", KeyMatch::exact, "json: cannot unmarshal string into field on of type bool", {}},
      {R"({"on":1})", KeyMatch::exact, "json: cannot unmarshal number into field on of type bool", {}},
      {R"({"name":["a"]})",
       KeyMatch::exact,
       "json: cannot unmarshal array into field name of type string",
       {}},
      // Not an object: nothing is read.
      {R"([{"name":"a"}])", KeyMatch::exact, "json: cannot unmarshal array into record", {}},
      {R"("text")", KeyMatch::anyCase, "json: cannot unmarshal string into record", {}},
      {R"(null)", KeyMatch::anyCase, "json: cannot unmarshal null into record", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    Record r;
    Status st = readRecord(*parsed, r, c.keys);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    EXPECT_EQ(r.name, c.want.name);
    EXPECT_EQ(r.port, c.want.port);
    EXPECT_EQ(r.on, c.want.on);
  }
}

TEST(JsonRecord, NestedRecordsReportThroughTheirParent) {
  auto parsed = parse(R"({"inner":{"port":"x"},"name":"a"})");
  ASSERT_TRUE(parsed);
  Record outer, inner;
  RecordReader read(*parsed, "outer");
  if (const auto* v = read.member("inner")) read.note(readRecord(*v, inner, KeyMatch::anyCase));
  read.text("name", outer.name);
  ASSERT_FALSE(read.status());
  EXPECT_EQ(read.status().error().message(), "json: cannot unmarshal string into field port of type int");
  EXPECT_EQ(outer.name, "a");
  EXPECT_EQ(read.member("missing"), nullptr);
}

// What the one parser refuses before any record is read: cut text, a NUL inside a string,
// nesting deeper than kMaxJSONDepth (counted outside strings only).
TEST(JsonParse, RefusesCutTextNulsAndDeepNesting) {
  auto nested = [](std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[1,", false},
      {std::string("\"a\0b\"", 5), false},
      {nested(kMaxJSONDepth), true},
      {nested(kMaxJSONDepth + 1), false},
      {std::string(100000, '['), false},
      {R"(["[[[[", "\"{{{{"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(parse(c.text).ok(), c.ok);
  }
}

}  // namespace
}  // namespace halvane::json
