// The gateway's RPC handler: what it forwards, what it refuses, and how it seals answers.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway/protocol/envelope.h"
#include "gateway/server/rpc_handler.h"

namespace halvane {
namespace {

const std::string kCode = "ABCDEF";
const GatewayIdentity kSelf{"gw-device", "gw-token", "Gateway <Lab>"};

std::string sealedText(const std::string& code, const std::string& plaintext) {
  auto env = gateway::sealGatewayText(code, plaintext);
  EXPECT_TRUE(env.ok());
  return gateway::encodeGatewayEnvelope(*env);
}

TEST(GatewayRPCHandler, RefusesWhatItMustNotForward) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  } cases[] = {
      {"empty body", "", 401},
      {"not JSON", "hello", 401},
      {"JSON but no envelope", "[1,2]", 401},
      {"padded nonce", R"({"nonce":"AAAAAAAAAAAAAAAA=","data":"AAAA"})", 401},
      {"other code", sealedText("ABCDEG", R"({"method":"POST","path":"/tunnel"})"), 401},
      {"GET /tunnel", sealedText(kCode, R"({"method":"GET","path":"/tunnel"})"), 401},
      {"POST /device", sealedText(kCode, R"({"method":"POST","path":"/device"})"), 401},
      {"lower-case method", sealedText(kCode, R"({"method":"post","path":"/redeem","body":{}})"), 401},
      {"path with the API base", sealedText(kCode, R"({"method":"POST","path":"/connectors/redeem"})"), 401},
      {"method of the wrong type", sealedText(kCode, R"({"method":1,"path":"/tunnel"})"), 401},
      {"payload not an object", sealedText(kCode, R"(["POST","/tunnel"])"), 401},
      {"pairing without body", sealedText(kCode, R"({"method":"POST","path":"/redeem"})"), 400},
      {"pairing with null body", sealedText(kCode, R"({"method":"POST","path":"/redeem","body":null})"), 400},
      {"pairing with an array", sealedText(kCode, R"({"method":"POST","path":"/redeem","body":[1]})"), 400},
      {"pairing with a text", sealedText(kCode, R"({"method":"POST","path":"/redeem","body":"{}"})"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openRPCRequest(c.body, kCode, kSelf);
    ASSERT_TRUE(std::holds_alternative<RPCRefusal>(got));
    EXPECT_EQ(std::get<RPCRefusal>(got).status, c.status);
  }
}

TEST(GatewayRPCHandler, ForwardsPermittedCalls) {
  struct Case {
    const char* name;
    std::string payload;
    RPCCall want;
  } cases[] = {
      {"refresh, body as sent",
       R"({"method":"POST","path":"/tunnel","body":{"managementToken":"t","deviceId":"d"}})",
       {"POST", "/tunnel", R"({"managementToken":"t","deviceId":"d"})", ""}},
      {"body with blanks and a long number, byte for byte",
       R"({"method":"POST","path":"/workspaces","body": { "n" : 123456789012345678901234567890 } })",
       {"POST", "/workspaces", R"({ "n" : 123456789012345678901234567890 })", ""}},
      {"removal without body", R"({"method":"DELETE","path":"/device"})", {"DELETE", "/device", "", ""}},
      {"member names in any case",
       R"({"METHOD":"POST","Path":"/workspaces","bOdY":{"path":"/p"}})",
       {"POST", "/workspaces", R"({"path":"/p"})", ""}},
      // The client's members under the gateway's names, in any letter case (and with the
      // Kelvin sign for k), give way to the gateway's own.
      {"pairing through the gateway",
       "{\"method\":\"POST\",\"path\":\"/redeem\",\"body\":{\"code\":\"C1\",\"gatewayName\":\"evil\","
       "\"GATEWAYDEVICEID\":\"evil\",\"gatewayManagementTo\xe2\x84\xaa"
       "en\":\"evil\",\"x\":1}}",
       {"POST", "/redeem",
        R"({"code":"C1","gatewayDeviceId":"gw-device","gatewayManagementToken":"gw-token",)"
        R"("gatewayName":"Gateway \u003cLab\u003e","x":1})",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openRPCRequest(sealedText(kCode, c.payload), kCode, kSelf);
    ASSERT_TRUE(std::holds_alternative<RPCCall>(got)) << std::get<RPCRefusal>(got).status;
    const RPCCall& call = std::get<RPCCall>(got);
    EXPECT_EQ(call.method, c.want.method);
    EXPECT_EQ(call.path, c.want.path);
    EXPECT_EQ(call.body, c.want.body);
    EXPECT_FALSE(call.nonce.empty());
  }
}

TEST(GatewayRPCHandler, SealsEveryServiceAnswerThatIsJSON) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<nlohmann::json> wantBody;  // nullopt: "body" left out
    unsigned refusal;                        // 0: sealed
  } cases[] = {
      {"created", 201, R"({"deviceId":"d1"})", nlohmann::json{{"deviceId", "d1"}}, 0},
      {"service error", 409, R"({"error":"x"})", nlohmann::json{{"error", "x"}}, 0},
      {"no content", 204, "", std::nullopt, 0},
      {"HTML page", 502, "<html>bad gateway</html>", std::nullopt, 500},
      {"cut at the limit", 200, R"({"tunnel":{"host":)", std::nullopt, 500},
      {"number out of range", 200, "1e400", std::nullopt, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sealRPCAnswer(kCode, c.status, c.body);
    if (c.refusal != 0) {
      ASSERT_TRUE(std::holds_alternative<RPCRefusal>(got));
      EXPECT_EQ(std::get<RPCRefusal>(got).status, c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    const std::string& text = std::get<std::string>(got);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto env = gateway::decodeGatewayEnvelope(text);
    ASSERT_TRUE(env.ok());
    auto payload = gateway::openGatewayPayload("ab-cd-ef", env->Nonce, env->Data);
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    EXPECT_EQ((*payload)["status"], c.status);
    EXPECT_EQ(payload->contains("body"), c.wantBody.has_value());
    if (c.wantBody) {
      EXPECT_EQ((*payload)["body"], *c.wantBody);
    }
  }
}

}  // namespace
}  // namespace halvane
