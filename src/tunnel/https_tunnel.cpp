#include "tunnel/https_tunnel.h"

#include "tunnel/websocket_bridge.h"
#include "tunnel/websocket_conn.h"

namespace halvane {

Result<TunnelStream> dialHTTPSConnectorTunnel(const RunContext& ctx, const runtimeConfig& cfg) {
  auto conn = openConnectorWebSocket(ctx, cfg);
  if (!conn) return conn.error();
  auto stream = bridgeWebSocket(std::move(*conn));
  if (!stream) return Error::wrap("HTTPS 隧道建立失败：", stream.error());
  return stream;
}

}  // namespace halvane
