// The way through a LAN gateway: TCP to its tunnel port and a proof of the gateway code.
#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/relay_limits.h"
#include "tunnel/transports.h"

namespace halvane {

Result<TunnelStream> dialGatewayTunnel(const RunContext& ctx, const relayConfig& relay) {
  auto conn = dialTcp(ctx, relay.Host, relay.TunnelPort, kRelayConnectTimeout);
  if (!conn) return Error::wrap("无法连接手机网关：", conn.error());
  if (auto st = gateway::tunnelRelayHandshake(ctx, conn->get(), relay); !st) return st.error();
  return TunnelStream{std::move(*conn), nullptr};
}

}  // namespace halvane
