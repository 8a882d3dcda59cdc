// A peer on the LAN that recorded a gateway's sealed answer sends it again in place of the
// gateway's: the connector refuses an answer it has opened before, and an "authorization
// gone" that a recording carries never makes it forget the device.
#include <gtest/gtest.h>

#include "core/runtime_config.h"
#include "fake_phone_gateway.h"
#include "gateway/client/transport.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/rpc.h"
#include "service/management.h"
#include "service_fixture.h"

namespace halvane::svctest {
namespace {

class GatewayAnswerReplay : public ServiceSimTest {
 protected:
  void SetUp() override {
    ServiceSimTest::SetUp();
    gateway::installGatewayTransport();  // as the entry does before any mode
    gw_ = std::make_unique<test::FakePhoneGateway>(sim(), "ABCDEF");
  }

  // A device paired with the service and saved, that reaches the service through the gateway.
  runtimeConfig deviceThroughTheGateway() {
    device_ = pairDevice();
    auto cfg = loadRuntimeConfig(configDir());
    if (!cfg) throw std::runtime_error(cfg.error().message());
    cfg->State.Relay = relayConfig{"127.0.0.1", gw_->port(), 32147, "ABCDEF", ""};
    return *cfg;
  }

  std::unique_ptr<test::FakePhoneGateway> gw_;
  test::SimDevice device_;
};

// What a recorder sends back in place of the gateway's answer: an answer it recorded, or
// the connector's own request, which opens with the same key.
TEST_F(GatewayAnswerReplay, AnEnvelopeTheConnectorHasUsedIsRefused) {
  const runtimeConfig cfg = deviceThroughTheGateway();
  const std::string saved = test::readFile(configFile("state.json"));
  auto first = refreshTunnelConfiguration(configDir(), {}, cfg);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(gw_->relayed(), 1);

  const std::pair<const char*, std::string> recordings[] = {
      {"the answer", gw_->lastAnswer()},
      {"the request", gw_->lastRequest()},
  };
  int replayed = 0;
  for (const auto& [what, recording] : recordings) {
    SCOPED_TRACE(what);
    gw_->replay(recording);
    auto again = refreshTunnelConfiguration(configDir(), {}, cfg);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), std::string("无法访问 Halvane：") + gateway::kReplayedAnswer);
    EXPECT_FALSE(isConnectorAuthorizationError(again.error()));
    EXPECT_EQ(gw_->replayed(), ++replayed);
  }
  EXPECT_EQ(test::readFile(configFile("state.json")), saved);
  EXPECT_EQ(gw_->relayed(), 1);
}

TEST_F(GatewayAnswerReplay, AuthorizationGoneStandsOnlyWhenTheServiceSaysItTwice) {
  const runtimeConfig cfg = deviceThroughTheGateway();
  // An answer sealed with the code that this process has never opened: what a peer recorded
  // from an earlier run, or made up itself with the code.
  auto recorded = gateway::sealGatewayText(
      "ABCDEF", gateway::encodeRPCResponse({401, R"({"error":"设备授权已失效，请重新配对"})"}));
  ASSERT_TRUE(recorded);
  gw_->replay(gateway::encodeGatewayEnvelope(*recorded));

  auto r = refreshTunnelConfiguration(configDir(), {}, cfg);
  ASSERT_FALSE(r);
  EXPECT_FALSE(isConnectorAuthorizationError(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message(), std::string("无法访问 Halvane：") + gateway::kReplayedAnswer);
  EXPECT_EQ(gw_->replayed(), 2);  // asked again, and the recording served once only
  EXPECT_TRUE(sim().device(device_.deviceId).has_value());

  // The service itself says so twice: the device's authorization is gone.
  gw_->replay("");
  sim().removeDevice(device_.deviceId);
  r = refreshTunnelConfiguration(configDir(), {}, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "设备授权已失效，请重新配对");
  EXPECT_TRUE(isConnectorAuthorizationError(r.error()));
  EXPECT_EQ(gw_->relayed(), 2);
  EXPECT_EQ(sim().requests("/tunnel").size(), 2u);
}

}  // namespace
}  // namespace halvane::svctest
