/*
 * Checks what a computer sends when it pairs, how the answer is decoded, and how the machine ID,
 * account name and device name are derived. Encoding is compared as exact text, so key order and
 * escaping are part of the contract. Decoding tolerates unknown and missing members but refuses
 * wrong types. The identity helpers take their inputs as arguments, which lets fixed values be
 * tested; two checks also read the real environment. Nothing here needs a server, since the one
 * pairing call fails before it sends anything.
 */
#include <gtest/gtest.h>

#include "service/pairing.h"
#include "service/wire.h"

namespace halvane {
namespace {

// Both workspace fields stay empty, and the device name mixes characters that are escaped with
// ones that are not. Tests change single fields of the returned copy.
pairingRequest sampleRequest() {
  pairingRequest r;
  r.Code = "AB12-CD34";
  r.DeviceName = "R&D <lab> 电脑";
  r.Username = "alice";
  r.Platform = "darwin";
  r.MachineID = "00112233445566778899aabbccddeeff";
  r.Persistent = true;
  r.TunnelPublicKey = "ssh-ed25519 AAAAT";
  r.HostPublicKey = "ssh-ed25519 AAAAH";
  return r;
}

TEST(PairingRequest, EncodesCompactInOrderAndLeavesOutEmptyWorkspace) {
  EXPECT_EQ(encodePairingRequest(sampleRequest()),
            R"({"code":"AB12-CD34","deviceName":"R\u0026D \u003clab\u003e 电脑","username":"alice",)"
            R"("platform":"darwin","machineId":"00112233445566778899aabbccddeeff","persistent":true,)"
            R"("tunnelPublicKey":"ssh-ed25519 AAAAT","hostPublicKey":"ssh-ed25519 AAAAH"})");
}

// Each workspace key is left out on its own when empty: first the name appears alone, then the
// path joins it and comes before it. A false "persistent" is still written.
TEST(PairingRequest, WorkspaceKeysSitBetweenPersistentAndKeys) {
  pairingRequest r = sampleRequest();
  r.Persistent = false;
  r.WorkspaceName = "proj";
  EXPECT_NE(encodePairingRequest(r).find(R"("persistent":false,"workspaceName":"proj","tunnelPublicKey")"),
            std::string::npos);
  r.WorkspacePath = "/Users/alice/proj";
  EXPECT_NE(
      encodePairingRequest(r).find(
          R"("persistent":false,"workspacePath":"/Users/alice/proj","workspaceName":"proj","tunnelPublicKey")"),
      std::string::npos);
}

// The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so a badly
// encoded computer name does not make the request fail or produce invalid JSON.
TEST(PairingRequest, InvalidUTF8BecomesReplacementCharacter) {
  pairingRequest r = sampleRequest();
  r.DeviceName = "a\xff";
  EXPECT_NE(encodePairingRequest(r).find("\"deviceName\":\"a\xef\xbf\xbd\""), std::string::npos);
}

TEST(PairingResponse, DecodesLenientlyWithNestedRecords) {
  auto r = decodePairingResponse(
      R"({"deviceId":"d1","DEVICENAME":"Mac","accessPublicKey":"ssh-ed25519 K","persistent":true,)"
      R"("managementToken":"tok","workspace":{"id":"w1","name":"n","path":"/p"},"unknown":[1,2],)"
      R"("tunnel":{"host":"t.example","port":22,"username":"u","remotePort":40001,"hostPublicKey":"k"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, "d1");
  EXPECT_EQ(r->DeviceName, "Mac");  // member names match without regard to case
  EXPECT_TRUE(r->Persistent);
  ASSERT_TRUE(r->Workspace);
  EXPECT_EQ(r->Workspace->Path, "/p");
  EXPECT_EQ(r->Tunnel, (tunnelConfig{"t.example", 22, "u", 40001, "k"}));
  EXPECT_TRUE(r->Error.empty());
}

// An object or null is accepted, and null gives an empty record, as it does for a nested record. A
// member of the wrong type is refused. Since {"error":"bad code"} decodes successfully, a caller
// has to look at the Error field as well as the result.
TEST(PairingResponse, RejectsWhatIsNotTheRecord) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"<html><body>502 Bad Gateway</body></html>", false},
      {R"({"error":"bad code"})", true},
      {"null", true},
      {"{}", true},
      {"[]", false},
      {R"("text")", false},
      {R"({"deviceId":5})", false},
      {R"({"persistent":"yes"})", false},
      {R"({"tunnel":{"port":"22"}})", false},
      {R"({"tunnel":null,"workspace":null})", true},
      {R"({"error":"cut off)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePairingResponse(c.body).ok(), c.ok) << c.body;
  }
}

TEST(Identity, MachineID) {
  // Digests computed independently: sha256 over the documented byte strings, first 16 bytes.
  EXPECT_EQ(machineIDFrom("abc", "host", "user", "darwin"), "273f09a6ed5c3f1d64ccf94fd500eb29");
  // The first argument is trimmed, and once it has text the host, user and platform have no
  // influence: the ID equals the one above although all three differ.
  EXPECT_EQ(machineIDFrom("  abc\t", "other", "someone", "linux"), "273f09a6ed5c3f1d64ccf94fd500eb29");
  // Without that first argument the ID comes from the host, user and platform. The host is trimmed
  // and letter case is ignored, so a change in how the system reports the name keeps the ID
  // stable.
  EXPECT_EQ(machineIDFrom("", " MyHost.LOCAL ", "Alice", "darwin"), "8e8703d339d605cebe269828d3f6c027");
  EXPECT_EQ(machineIDFrom(" \t ", "myhost.local", "alice", "darwin"), "8e8703d339d605cebe269828d3f6c027");
  // Even with nothing known about the machine there is an ID, but computers in that position on
  // the same platform would share it.
  EXPECT_EQ(machineIDFrom("", "", "", "linux"), "7c0ce00d09ee2c3fab21b8849bfab019");
}

TEST(Identity, MachineIDFromEnvironment) {
  ::setenv("HALVANE_MACHINE_ID", "abc", 1);
  EXPECT_EQ(currentMachineID(), "273f09a6ed5c3f1d64ccf94fd500eb29");
  ::setenv("HALVANE_MACHINE_ID", "   ", 1);
  // A variable holding just spaces must act as if unset, which the comparison after unsetenv
  // confirms without knowing this machine's own ID.
  std::string fromHost = currentMachineID();
  ::unsetenv("HALVANE_MACHINE_ID");
  EXPECT_EQ(fromHost, currentMachineID());
  EXPECT_NE(fromHost, "273f09a6ed5c3f1d64ccf94fd500eb29");
}

// Everything up to the last slash or backslash is dropped, whichever comes later: "a/b\c" gives
// "c". A name ending in a separator gives an empty string.
TEST(Identity, AccountNameLosesDomainAndPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"alice", "alice"},
                        {"CORP\\alice", "alice"},
                        {"/home/alice", "alice"},
                        {"a/b\\c", "c"},
                        {"trailing\\", ""}};
  for (const auto& c : cases) EXPECT_EQ(stripAccountDomain(c.in), c.out) << c.in;
  EXPECT_FALSE(currentUsername().empty());
}

// A given name is trimmed and wins if anything is left. Otherwise the host name is used, and if
// that is blank too, a fixed default, so the result is never empty in these cases.
TEST(Identity, DeviceName) {
  struct Case {
    const char* given;
    const char* host;
    const char* out;
  };
  const Case cases[] = {{"  Studio Mac  ", "host", "Studio Mac"},
                        {"", "my-host", "my-host"},
                        {"   ", " spaced-host ", " spaced-host "},  // the host name is used as reported
                        {"", "", "我的电脑"},
                        {" ", " \t", "我的电脑"}};
  for (const auto& c : cases)
    EXPECT_EQ(pairingDeviceName(c.given, c.host), c.out) << c.given << "|" << c.host;
}

TEST(Pairing, BlankCodeFailsBeforeAnyRequest) {
  for (const char* code : {"", "   ", "\t\n"}) {
    PairingOptions o;
    o.code = code;
    o.apiURL = "https://127.0.0.1:1/pellum/api/connectors";  // would fail differently if contacted
    auto r = pairDeviceWithOptions(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "配对码不能为空");
  }
}

// Slashes are trimmed from the end of the base, and the path brings its own leading slash. An
// empty base gives just the path, which newJSONRequest then refuses as a URL.
TEST(Wire, EndpointJoinsWithOneSlash) {
  EXPECT_EQ(apiEndpoint("https://h/pellum/api/connectors///", "/tunnel"),
            "https://h/pellum/api/connectors/tunnel");
  EXPECT_EQ(apiEndpoint("https://h/pellum/api/connectors", "/redeem"),
            "https://h/pellum/api/connectors/redeem");
  EXPECT_EQ(apiEndpoint("", "/redeem"), "/redeem");
}

}  // namespace
}  // namespace halvane
