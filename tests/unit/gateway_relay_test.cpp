// Relay settings, the RPC records and the discovery datagrams as a peer may send them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/protocol/discovery_message.h"
#include "gateway/protocol/discovery_socket.h"
#include "gateway/protocol/relay_config.h"
#include "gateway/protocol/rpc.h"

namespace halvane::gateway {
namespace {

// Reported when the address is blank or the code is empty after normalising, so " - - " counts as
// no code.
constexpr const char* kMissing = "请填写手机地址和手机网关配对码";
constexpr const char* kFormat = "手机地址格式应为 IP[:API端口[:隧道端口]]";
constexpr const char* kAPIPort = "手机 API 端口无效";
constexpr const char* kTunnelPort = "手机隧道端口无效";

TEST(RelayConfig, ParsesAddressAndCode) {
  struct Case {
    const char* address;
    const char* code;
    const char* error;  // nullptr: parses to host, ports and code below
    const char* host = "";
    int apiPort = 0;
    int tunnelPort = 0;
    const char* normal = "";
  } cases[] = {
      {"192.168.1.20", "abc", nullptr, "192.168.1.20", 32146, 32147, "ABC"},
      {"  192.168.1.20\t", " ab-cd ", nullptr, "192.168.1.20", 32146, 32147, "ABCD"},
      {"192.168.1.20:81", "x", nullptr, "192.168.1.20", 81, 32147, "X"},
      {"192.168.1.20:81:82", "x", nullptr, "192.168.1.20", 81, 82, "X"},
      {"192.168.1.20::82", "x", nullptr, "192.168.1.20", 32146, 82, "X"},
      {"192.168.1.20:81:", "x", nullptr, "192.168.1.20", 81, 32147, "X"},
      {"192.168.1.20:+81", "x", nullptr, "192.168.1.20", 81, 32147, "X"},
      {"192.168.1.20:00081", "x", nullptr, "192.168.1.20", 81, 32147, "X"},
      {"192.168.1.20:65535:1", "x", nullptr, "192.168.1.20", 65535, 1, "X"},
      {" gw.lan :81", "x", nullptr, "gw.lan", 81, 32147, "X"},
      {"192.168.1.20:0", "x", kAPIPort},
      {"192.168.1.20:65536", "x", kAPIPort},
      {"192.168.1.20:-81", "x", kAPIPort},
      {"192.168.1.20: 81", "x", kAPIPort},
      {"192.168.1.20:81 ", "x", nullptr, "192.168.1.20", 81, 32147, "X"},  // the whole address is trimmed
      {"192.168.1.20:8a", "x", kAPIPort},
      {"192.168.1.20:99999999999999999999", "x", kAPIPort},
      {"192.168.1.20:+", "x", kAPIPort},
      {"192.168.1.20:81:0", "x", kTunnelPort},
      {"192.168.1.20:81:x", "x", kTunnelPort},
      {"192.168.1.20:1:2:3", "x", kFormat},
      {":81", "x", kFormat},
      {" :81", "x", kFormat},
      {"fe80::1", "x", nullptr, "fe80", 32146, 1, "X"},  // read as host::tunnel port
      {"fe80::1:2", "x", kFormat},
      {"::1", "x", kFormat},
      {"", "x", kMissing},
      {"  ", "x", kMissing},
      {"192.168.1.20", "", kMissing},
      {"192.168.1.20", " - - ", kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + c.code);
    auto relay = parseRelayConfig(c.address, c.code);
    if (c.error) {
      ASSERT_FALSE(relay);
      EXPECT_EQ(relay.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(relay) << relay.error().message();
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces. The last member stays empty after parsing.
    EXPECT_EQ(*relay, (relayConfig{c.host, c.apiPort, c.tunnelPort, c.normal, ""}));
  }
}

TEST(RelayConfig, APIURLStandsForTheGateway) {
  EXPECT_EQ(relayAPIURL({"192.168.1.20", 32146, 32147, "X", ""}), "http://192.168.1.20:32146/connectors");
  // An IPv6 host needs brackets, or its colons would run into the one before the port. The config
  // is built by hand because parseRelayConfig reads "fe80::1" as three fields.
  EXPECT_EQ(relayAPIURL({"fe80::1", 81, 82, "X", ""}), "http://[fe80::1]:81/connectors");
}

// Method and path are matched as an exact pair. A change of letter case, a trailing slash, or a
// known path with another operation's method is not relayed.
TEST(GatewayRPC, RelaysOnlyTheFourOperations) {
  struct Case {
    const char* method;
    const char* path;
    bool relayed;
  } cases[] = {
      {"POST", "/redeem", true},     {"DELETE", "/device", true},      {"POST", "/tunnel", true},
      {"POST", "/workspaces", true}, {"GET", "/redeem", false},        {"POST", "/device", false},
      {"post", "/redeem", false},    {"POST", "/Redeem", false},       {"POST", "/redeem/", false},
      {"POST", "", false},           {"DELETE", "/workspaces", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isRelayedOperation(c.method, c.path), c.relayed) << c.method << c.path;
}

// The cut comes after the first "connectors/" segment, so a second one stays in the path. Without
// a slash after the segment nothing is cut, and "/connectors" comes back whole, as does a URL
// without it.
TEST(GatewayRPC, TakesThePathBelowTheConnectorsSegment) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"/pellum/api/connectors/redeem", "/redeem"},
      {"/connectors/redeem", "/redeem"},
      {"/connectors/connectors/tunnel", "/connectors/tunnel"},
      {"/a/connectors/", "/"},
      {"/connectors", "/connectors"},
      {"/redeem", "/redeem"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relayedPath(c.url), c.path) << c.url;
}

TEST(GatewayRPC, RecordsRoundTripAndLeaveOutEmptyBodies) {
  // Members in record order; the body as its sender wrote it, blanks between tokens removed.
  gatewayRPCRequest req{"POST", "/redeem",
                        R"({ "z": 1, "code": "A<B>", "n": 123456789012345678901234567890 })"};
  EXPECT_EQ(
      encodeRPCRequest(req),
      R"({"method":"POST","path":"/redeem","body":{"z":1,"code":"A\u003cB\u003e","n":123456789012345678901234567890}})");
  EXPECT_EQ(encodeRPCRequest(gatewayRPCRequest{"DELETE", "/device", std::nullopt}),
            R"({"method":"DELETE","path":"/device"})");
  EXPECT_EQ(encodeRPCResponse(gatewayRPCResponse{204, std::nullopt}), R"({"status":204})");

  struct Case {
    const char* text;
    bool ok;
    std::int64_t status;
    std::string body;
  } cases[] = {
      {R"({"status":409,"body":{"error":"x"}})", true, 409, R"({"error":"x"})"},
      {R"({"STATUS":200,"Body":[1, "a"],"extra":{}})", true, 200, R"([1, "a"])"},
      {R"({"status":204})", true, 204, ""},
      {R"({"status":204,"body":null})", true, 204, ""},
      {R"({"body":"text"})", true, 0, R"("text")"},
      {R"({"body":1.50e2})", true, 0, "1.50e2"},
      // An exact name wins over one in another letter case; of repeats the last.
      {R"({"Body":1,"body":2,"BODY":3})", true, 0, "2"},
      {R"({"body":1,"body":{"a":"}"}})", true, 0, R"({"a":"}"})"},
      {R"({"bod\u0079":[true]})", true, 0, "[true]"},
      {R"({"status":"200"})", false, 0, ""},
      {R"({"status":200.5})", false, 0, ""},
      {R"({"status":1e300})", false, 0, ""},
      {R"([200])", false, 0, ""},
      {R"({"status":200)", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto resp = readRPCResponse(c.text);
    // Fatal on a mismatch, because the lines below read resp, which holds a value only on success.
    ASSERT_EQ(resp.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(resp->Status, c.status) << c.text;
    EXPECT_EQ(bodyBytes(resp->Body), c.body) << c.text;
  }
  // There are two layers here: the outer result says whether the bytes are one complete JSON
  // value, the inner optional whether there is a body at all. Empty input therefore succeeds with
  // no body. Accepted text comes back unchanged, outer blanks included; blanks are removed only
  // when a record is encoded.
  EXPECT_FALSE(bodyFromBytes("{\"cut\":"));
  EXPECT_FALSE(bodyFromBytes("not json"));
  EXPECT_FALSE(bodyFromBytes(R"({"a":1} {"b":2})"));
  EXPECT_FALSE(bodyFromBytes("")->has_value());
  EXPECT_EQ(bodyFromBytes(R"( {"b":1, "a":2} )")->value(), R"( {"b":1, "a":2} )");
}

TEST(DiscoveryDatagram, WritesTheWireForm) {
  // Requests write their member names with a capital and responses in lower case, although the
  // decoders accept requests in either case.
  EXPECT_EQ(encodeDiscoveryRequest({"HVG1", "n", "p"}), R"({"Magic":"HVG1","Nonce":"n","Proof":"p"})");
  EXPECT_EQ(
      encodeDiscoveryResponse({32146, "dev", "HVG1", "R&D", "n", "p", 32147}),
      R"({"apiPort":32146,"deviceId":"dev","magic":"HVG1","name":"R\u0026D","nonce":"n","proof":"p","tunnelPort":32147})");
  // The "?" and "!" keep the two directions apart, so the proof of a request does not serve as the
  // proof of a response to the same nonce. The response also covers the device ID, and keeps its
  // colon when the ID is empty.
  EXPECT_EQ(requestProofMessage("abc"), "HVG1DISC?abc");
  EXPECT_EQ(responseProofMessage("abc", "dev"), "HVG1DISC!abc:dev");
  EXPECT_EQ(responseProofMessage("abc", ""), "HVG1DISC!abc:");
}

TEST(DiscoveryDatagram, ReadsWhatPeersSendAndRefusesTheRest) {
  struct Case {
    // A std::string with an explicit length, so that the datagram with a NUL inside reaches the
    // decoder whole: 17 bytes, not cut at the 13th.
    std::string datagram;
    bool ok;
  } cases[] = {
      {R"({"magic":"HVG1","nonce":"n","proof":"p"})", true},
      {R"({"MAGIC":"HVG1","Nonce":"n","pRoOf":"p","unknown":[1,2,{"x":null}]})", true},
      {R"({})", true},
      {R"({"Magic":1})", false},
      {R"({"Nonce":["n"]})", false},
      {R"({"Magic":"HVG1","x":1e400})", false},
      {R"("HVG1")", false},
      {std::string("{\"Magic\":\"HV\0G1\"}", 17), false},
      {std::string(3000, '{'), false},
      {"", false},
  };
  // Success speaks only for the shape. "{}" passes, so a decoded request may still have an empty
  // magic, nonce or proof.
  for (const auto& c : cases) EXPECT_EQ(decodeDiscoveryRequest(c.datagram).ok(), c.ok) << c.datagram;

  auto resp =
      decodeDiscoveryResponse(R"({"deviceId":"d","magic":"HVG1","name":"n","nonce":"x","proof":"p"})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->APIPort, 0);  // a missing port reads as zero; the search takes it as it is
  EXPECT_EQ(resp->TunnelPort, 0);
  // Ports must be written as integers: 32147.0 is refused although its value is whole, and
  // 99999999999999999999 does not fit in 64 bits.
  for (const char* bad : {R"({"apiPort":"32146"})", R"({"tunnelPort":32147.0})", R"({"apiPort":1e400})",
                          R"({"apiPort":99999999999999999999})", R"({"deviceId":null,"name":false})"}) {
    EXPECT_FALSE(decodeDiscoveryResponse(bad)) << bad;
  }
}

TEST(DiscoverySocket, BroadcastNeedsADescriptor) {
  Status st = enableUDPBroadcast(-1);
  ASSERT_FALSE(st);
  // setsockopt would report EBADF for -1, so invalid_argument means that the descriptor is checked
  // before the system call.
  EXPECT_TRUE(st.error().is(std::errc::invalid_argument)) << st.error().message();

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(enableUDPBroadcast(fd.get()));
  // Starts at 0, so the 1 expected below can only have come from the socket itself.
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

}  // namespace
}  // namespace halvane::gateway
