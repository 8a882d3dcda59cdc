// A hostile LAN: peers that open connections to the relay and the API port and never
// prove anything must neither lock out a client that knows the code nor leave threads or
// descriptors behind in the gateway.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/run_context.h"
#include "gateway/envelope.h"
#include "gateway/server_limits.h"
#include "gateway_lan.h"
#include "tunnel/transports.h"

namespace halvane::test {
namespace {

TEST_F(GatewayTest, UnprovenConnectionsBeyondTheCapAreClosedAtOnce) {
  const pid_t gw = lan().gateway->pid();
  const int threads = threadCount(gw);
  const int fds = fdCount(gw);
  const SimDevice& self = lan().gatewayDevice;

  lan().net.in(kClientHost, [&] {
    std::vector<UniqueFd> held = holdUnauthenticated();
    // The gateway keeps at most its caps of them; the rest were closed on arrival.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(fdCount(gw), fds + static_cast<int>(kMaxPendingRelayConnections + kMaxPendingAPIConnections));
    int closedByGateway = 0;
    for (const UniqueFd& fd : held) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ++closedByGateway;
    }
    EXPECT_GE(closedByGateway,
              2 * kHostilePeers - static_cast<int>(kMaxPendingRelayConnections + kMaxPendingAPIConnections));

    // An authenticated call through the API relay...
    nlohmann::json call{{"method", "POST"},
                        {"path", "/tunnel"},
                        {"body", {{"deviceId", self.deviceId}, {"managementToken", self.managementToken}}}};
    auto env = gateway::sealGatewayPayload(kGatewayCode, call);
    ASSERT_TRUE(env.ok());
    std::string got =
        rawHttp(kGatewayAddress, kAPIPort, httpPost("/rpc", gateway::encodeGatewayEnvelope(*env)));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;

    // ...and an authenticated relay to the tunnel server, while every peer still holds on.
    RunContext ctx;
    auto stream =
        dialGatewayTunnel(ctx, relayConfig{kGatewayAddress, kAPIPort, kTunnelPort, kGatewayCode, ""});
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    EXPECT_EQ(readToEnd(stream->fd.get(), 2s).rfind("SSH-2.0-", 0), 0u);
  });

  // Every peer is gone (closed above, or cut by the gateway's own limits): the gateway
  // is back to what it held before.
  EXPECT_TRUE(eventually([&] { return threadCount(gw) == threads && fdCount(gw) == fds; }, 15s))
      << "threads " << threadCount(gw) << " (was " << threads << "), descriptors " << fdCount(gw) << " (was "
      << fds << ")";
  EXPECT_TRUE(lan().gateway->running());
}

}  // namespace
}  // namespace halvane::test
