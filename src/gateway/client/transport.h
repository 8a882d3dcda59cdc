#pragma once

#include <memory>

#include "core/state.h"
#include "service/http_client.h"

// The service client's round-trip stage for a device that reaches the service through a
// LAN gateway: each API request is sealed into one RPC to the gateway's "/rpc".
namespace halvane::gateway {

// Holds a copy of the relay settings and nothing else; one transport may serve several
// threads at once. roundTrip:
//  - refuses locally, sending nothing, any request but the four relayed operations
//    ("手机网关拒绝了不受支持的请求"); the path is taken below "/connectors/";
//  - sends the sealed request to http://HOST:APIPORT/rpc, directly (no proxy, no redirect),
//    within the request's time limit: "无法连接手机网关：%w" when no answer arrives;
//  - "手机网关返回 HTTP %d" for any status but 200, "手机网关返回了无法识别的数据" for an
//    answer that is not an envelope, the envelope's own errors when it does not open;
//  - kReplayedAnswer for an answer sealed under a nonce this process has sealed or opened
//    before (a recorded answer sent again, or the request sent back);
//  - returns the service's status and body from the opened answer, whatever that status is.
inline constexpr const char* kReplayedAnswer =
    "手机网关返回了已经用过的应答，可能有人在局域网中重放数据，已拒绝";

class gatewayTransport final : public RoundTripper {
 public:
  explicit gatewayTransport(relayConfig relay) : relay_(std::move(relay)) {}
  Result<HttpResponse> roundTrip(const HttpRequest& request) override;

 private:
  const relayConfig relay_;
};

// Plugs gatewayTransport into the service client (connectorHTTPClient) for every client
// built with relay settings. The entry calls it once at start; calling it again is harmless.
void installGatewayTransport();

}  // namespace halvane::gateway
