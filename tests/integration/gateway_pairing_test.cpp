// Pairing from the command line through a LAN gateway (--via-phone ADDRESS --phone-code CODE):
// an in-test gateway on a loopback port opens each sealed RPC, forwards it to the service
// simulator and seals the answer, as a gateway does.
#include <gtest/gtest.h>

#include "core/state.h"
#include "fake_phone_gateway.h"
#include "service_fixture.h"

namespace halvane::svctest {
namespace {

class GatewayPairing : public ServiceSimTest {
 protected:
  // A gateway that holds `code` and relays to the simulator.
  std::unique_ptr<test::FakePhoneGateway> startGateway(std::string code) {
    return std::make_unique<test::FakePhoneGateway>(sim(), std::move(code));
  }
};

TEST_F(GatewayPairing, PairsThroughTheGatewayAndSavesItsRelay) {
  auto gw = startGateway("ABCDEF");
  const std::string via = "127.0.0.1:" + std::to_string(gw->port());
  // --api names a service that cannot be reached: every request must go through the gateway.
  CommandResult r = connector({"--api", "https://127.0.0.1:1/pellum/api/connectors", "--code",
                               sim().issueCode(), "--via-phone", " " + via + " ", "--phone-code",
                               " ab-cd-ef ", "--persistent", "--pair-only", "--config-dir", configDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gw->relayed(), 1);
  ASSERT_EQ(sim().devices().size(), 1u);

  auto state = decodeState(test::readFile(configFile("state.json")));
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->Relay.has_value());
  EXPECT_EQ(*state->Relay, (relayConfig{"127.0.0.1", gw->port(), 32147, "ABCDEF", ""}));
  EXPECT_EQ(state->DeviceID, sim().devices().back().deviceId);
}

TEST_F(GatewayPairing, FailsWithTheGatewayErrors) {
  auto gw = startGateway("ABCDEF");
  const std::string via = "127.0.0.1:" + std::to_string(gw->port());
  struct Case {
    std::string via;
    std::string phoneCode;
    std::string lastLine;
  } cases[] = {
      {":81", "ABCDEF", "手机网关设置无效：手机地址格式应为 IP[:API端口[:隧道端口]]"},
      {"127.0.0.1:0", "ABCDEF", "手机网关设置无效：手机 API 端口无效"},
      {"127.0.0.1::70000", "ABCDEF", "手机网关设置无效：手机隧道端口无效"},
      {via, " -- ", "手机网关设置无效：请填写手机地址和手机网关配对码"},
      {" Auto ", "abc", "手机网关设置无效：请先输入手机网关配对码"},
      {via, "ABCDEG", "连接器启动失败：无法访问 Halvane：手机网关返回 HTTP 401"},
  };
  for (const auto& c : cases) {
    CommandResult r = connector({"--code", sim().issueCode(), "--via-phone", c.via, "--phone-code",
                                 c.phoneCode, "--save-pairing", "--pair-only", "--config-dir", configDir()});
    EXPECT_EQ(r.status, 1) << c.via;
    EXPECT_EQ(lastLine(r.err), c.lastLine) << c.via;
  }
  EXPECT_EQ(gw->relayed(), 0);
  EXPECT_TRUE(sim().requests().empty());  // never a direct pairing instead
  EXPECT_FALSE(exists(configFile("state.json")));
}

}  // namespace
}  // namespace halvane::svctest
