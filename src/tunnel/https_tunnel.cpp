#include "tunnel/https_tunnel.h"

#include <fcntl.h>

#include <cerrno>

#include "tunnel/websocket_transport.h"

namespace halvane {

Result<TunnelStream> dialHTTPSConnectorTunnel(const RunContext& ctx, const runtimeConfig& cfg) {
  auto transport = openConnectorWebSocket(ctx, cfg);
  if (!transport) return transport.error();
  // The stream's descriptor is the transport's socket under another number: the session polls
  // it, and closing it leaves the transport's own open.
  UniqueFd fd(::fcntl((*transport)->fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Error::wrap("HTTPS 隧道建立失败：", Error::system("dup", errno));
  const ssh_socket_io_struct* io = &(*transport)->io();
  return TunnelStream{std::move(fd), std::shared_ptr<WebSocketTransport>(std::move(*transport)), io};
}

}  // namespace halvane
