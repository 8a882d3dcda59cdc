// The request records the page sends: the first JSON value of the body, lenient about what is
// missing or extra, strict about types.
#include <gtest/gtest.h>

#include <string>

#include "core/limits.h"
#include "ui/request_records.h"

namespace halvane {
namespace {

TEST(UIRequestRecords, ConnectRecordTable) {
  struct Case {
    std::string body;
    bool ok;
    const char* code;
    bool persistent;
    bool viaPhone;
  } cases[] = {
      {R"({"code":"AB-CD","persistent":true,"viaPhone":false,"phoneHost":"","phoneCode":""})", true, "AB-CD",
       true, false},
      {R"({})", true, "", false, false},
      {"null", true, "", false, false},
      {R"({"code":null,"persistent":null})", true, "", false, false},
      {R"({"code":" x ","extra":[1,{"a":2}]})", true, " x ", false, false},  // untrimmed, unknown ignored
      {R"({"code":"x"} trailing {not json)", true, "x", false, false},       // only the first value counts
      {R"(  {"viaPhone":true})", true, "", false, true},
      {R"({"code":5})", false, "", false, false},
      {R"({"persistent":"yes"})", false, "", false, false},
      {R"({"persistent":1})", false, "", false, false},
      {R"({"code":1e400})", false, "", false, false},
      {R"([])", false, "", false, false},
      {R"("text")", false, "", false, false},
      {"", false, "", false, false},
      {"   ", false, "", false, false},
      {R"({"code":"x")", false, "", false, false},
      {std::string("{\"code\":\"\xff\"}"), false, "", false, false},
      {std::string("{\"code\":\"a\0b\"}", 15), false, "", false, false},
      // A NUL written as an escape: the code or address would be cut short where it is used.
      {R"({"code":"AB\u0000CD"})", false, "", false, false},
      {R"({"code":"x","phoneHost":"10.0.0.2\u0000:1"})", false, "", false, false},
      {R"({"code":"x","phoneCode":"\u0000"})", false, "", false, false},
      {R"({"code":"x","ignored":"\u0000"})", true, "x", false, false},
  };
  for (const auto& c : cases) {
    auto r = decodeConnectRequest(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->code, c.code) << c.body;
    EXPECT_EQ(r->persistent, c.persistent) << c.body;
    EXPECT_EQ(r->viaPhone, c.viaPhone) << c.body;
  }
}

TEST(UIRequestRecords, OtherRecords) {
  auto ws = decodeWorkspaceRequest(R"({"path":" /srv/项目 ","name":"n"})");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->path, " /srv/项目 ");
  EXPECT_EQ(ws->name, "n");
  EXPECT_FALSE(decodeWorkspaceRequest(R"({"path":["/srv"]})"));
  // The folder check would test the part before a NUL, while the service registers all of it.
  EXPECT_FALSE(decodeWorkspaceRequest(R"({"path":"/srv\u0000/elsewhere"})"));
  EXPECT_FALSE(decodeWorkspaceRequest(R"({"path":"/srv","name":"n\u0000"})"));
  EXPECT_FALSE(decodeChooseFolderRequest(R"({"initial":"/home/u\u0000--help"})"));
  EXPECT_FALSE(decodeDiscoverPhoneRequest(R"({"phoneCode":"ab\u0000cd"})"));
  auto folder = decodeChooseFolderRequest(R"({"initial":"/home/u"})");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->initial, "/home/u");
  auto phone = decodeDiscoverPhoneRequest(R"({"phoneCode":"abcd-1234"})");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->phoneCode, "abcd-1234");
}

TEST(UIRequestRecords, DeepNestingIsReadWithoutCrashing) {
  // An unknown member is ignored as deep as every reader of outside data allows; deeper,
  // the record is refused cleanly.
  auto nested = [](std::size_t arrays) {
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(decodeConnectRequest(nested(kMaxJSONDepth - 1)));
  auto deep = decodeConnectRequest(nested(60000));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nested too deeply"), std::string::npos) << deep.error().message();
}

}  // namespace
}  // namespace halvane
