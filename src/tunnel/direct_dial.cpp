// The direct way to the tunnel server: TCP to its SSH port.
#include "core/tcp_dial.h"
#include "tunnel/limits.h"
#include "tunnel/transports.h"

namespace halvane {

Result<TunnelStream> dialDirect(const RunContext& ctx, const std::string& host, std::int64_t port) {
  auto fd = dialTcp(ctx, host, port, kDirectConnectTimeout);
  if (!fd) return fd.error();
  return TunnelStream{std::move(*fd), nullptr};
}

}  // namespace halvane
