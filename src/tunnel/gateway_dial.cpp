// The way through a LAN gateway, as the gateway subsystem plugged it in.
#include <mutex>

#include "tunnel/transports.h"

namespace halvane {
namespace {

std::mutex dialMutex;
GatewayTunnelDial installedDial;

}  // namespace

void setGatewayTunnelDial(GatewayTunnelDial dial) {
  std::lock_guard lock(dialMutex);
  installedDial = std::move(dial);
}

Result<TunnelStream> dialGatewayTunnel(const RunContext& ctx, const relayConfig& relay) {
  GatewayTunnelDial dial;
  {
    std::lock_guard lock(dialMutex);
    dial = installedDial;
  }
  if (!dial) return Error("此版本尚不支持经手机网关连接");
  auto fd = dial(ctx, relay);
  if (!fd) return fd.error();
  return TunnelStream{std::move(*fd), nullptr};
}

}  // namespace halvane
