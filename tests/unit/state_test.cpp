/*
 * Fixes the format of the saved state: how a record becomes text and what is accepted when it is
 * read back. The encoded text is compared character by character, because key order, indentation
 * and escaping are all part of the format. Decoding is more forgiving, filling in defaults for
 * absent members, yet it refuses values of the wrong type. A round trip through both directions
 * ties the two together.
 */
#include <gtest/gtest.h>

#include "core/state.h"

namespace halvane {
namespace {

// Leaves the workspace, management token and relay unset, so the exact encoding shows that unset
// optional keys are omitted.
savedState sampleState() {
  savedState s;
  s.Version = 3;
  s.DeviceID = "dev-1";
  s.DeviceName = "R&D <lab>";
  s.Username = "alice";
  s.APIURL = "https://example.test/pellum/api/connectors";
  s.AccessPublicKey = "ssh-ed25519 AAAA";
  s.Tunnel = {"tunnel.example.test", 22, "t-user", 40001, "ssh-ed25519 BBBB"};
  s.Persistent = true;
  return s;
}

// Two spaces per level, a space after each colon and no newline at the end.
TEST(State, EncodesExactly) {
  savedState s = sampleState();
  EXPECT_EQ(encodeState(s),
            "{\n"
            "  \"version\": 3,\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"deviceName\": \"R\\u0026D \\u003clab\\u003e\",\n"
            "  \"username\": \"alice\",\n"
            "  \"apiUrl\": \"https://example.test/pellum/api/connectors\",\n"
            "  \"accessPublicKey\": \"ssh-ed25519 AAAA\",\n"
            "  \"tunnel\": {\n"
            "    \"host\": \"tunnel.example.test\",\n"
            "    \"port\": 22,\n"
            "    \"username\": \"t-user\",\n"
            "    \"remotePort\": 40001,\n"
            "    \"hostPublicKey\": \"ssh-ed25519 BBBB\"\n"
            "  },\n"
            "  \"persistent\": true\n"
            "}");
}

TEST(State, OptionalKeysAppearInOrderWhenSet) {
  savedState s = sampleState();
  s.WorkspacePath = "/home/alice/项目";
  s.WorkspaceName = "proj";
  s.ManagementToken = "tok";
  // The last field, the relay's name, is empty on purpose, so its key has to be missing from the
  // output.
  s.Relay = relayConfig{"192.0.2.7", 32146, 32147, "ABCD-EFGH", ""};
  std::string text = encodeState(s);
  const char* order[] = {"\"apiUrl\"",
                         "\"workspacePath\": \"/home/alice/项目\"",
                         "\"workspaceName\"",
                         "\"managementToken\"",
                         "\"accessPublicKey\"",
                         "\"tunnel\"",
                         "\"relay\": {\n    \"host\"",
                         "\"apiPort\": 32146",
                         "\"tunnelPort\"",
                         "\"code\": \"ABCD-EFGH\"\n  }",
                         "\"persistent\""};
  // Zero works as the start because the text opens with a brace, so even the first key is found at
  // a later position. Each search begins at the front, and the quotes around "tunnel" keep it from
  // matching "tunnelPort".
  size_t last = 0;
  for (const char* key : order) {
    auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // The quote directly before the n means "deviceName" and "workspaceName" cannot match.
  EXPECT_EQ(text.find("\"name\""), std::string::npos);  // empty relay name is left out
  auto back = decodeState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

// The bad byte becomes U+FFFD and the text around it is kept, so one broken name does not stop the
// state from being saved.
TEST(State, InvalidUtf8BecomesReplacementCharacter) {
  savedState s = sampleState();
  s.DeviceName = "bad\xff name";
  EXPECT_NE(encodeState(s).find("\"deviceName\": \"bad\xef\xbf\xbd name\""), std::string::npos);
}

// Unknown members are skipped, a partial tunnel keeps defaults for the rest, and null for a
// boolean is allowed. Absent optional members stay unset, so an older or shorter file still loads.
TEST(State, DecodesLeniently) {
  auto s =
      decodeState(R"({"version":2,"deviceId":"d","extra":{"x":1},"tunnel":{"port":2222},"persistent":null})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Version, 2);
  EXPECT_EQ(s->DeviceID, "d");
  EXPECT_EQ(s->Tunnel.Port, 2222);
  EXPECT_FALSE(s->Relay.has_value());
  EXPECT_TRUE(s->ManagementToken.empty());
}

// Numbers are not converted: "3" as a version and 1.5 as a port are errors, not values to be
// parsed or rounded.
TEST(State, RejectsWhatIsNotARecord) {
  for (const char* text : {"", "not json", "[1,2]", R"({"version":"3"})", R"({"tunnel":{"port":1.5}})"}) {
    EXPECT_FALSE(decodeState(text).ok()) << text;
  }
}

}  // namespace
}  // namespace halvane
