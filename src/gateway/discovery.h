#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "core/state.h"
#include "gateway/replay_guard.h"
#include "gateway/token_bucket.h"
#include "platform/fd.h"

// Finding a LAN gateway by its code (UDP port 32145, IPv4), and the gateway's answering side.
namespace halvane::gateway {

// Sets SO_BROADCAST on a UDP socket. A descriptor below zero gives the system's
// invalid-argument error (EINVAL).
Status enableUDPBroadcast(int fd);

// Searches the LAN for a gateway that holds the code (as typed): one proven request to
// 255.255.255.255 and to 224.0.0.251, then answers are read until 3 seconds have passed or
// the deadline comes, whichever is first. The first answer that echoes this search's nonce
// and proves the code becomes the relay: the sender's IPv4 address, the ports and the name
// as the gateway gave them, the normalised code. Everything else is ignored.
// Errors: "请先输入手机网关配对码" (code shorter than 6 bytes, nothing sent); the system's
// error when no socket can be opened; "没有发现手机网关，请确认手机与电脑在同一 Wi‑Fi，且手机网关已开启"
// when no proven answer came in time. With wakeFd (a RunContext's), the search also ends
// at once with the cancellation error when that descriptor becomes readable.
Result<relayConfig> discoverPhoneGateway(std::string_view code,
                                         std::chrono::steady_clock::time_point deadline, int wakeFd = -1);

// The gateway's side: bound to 0.0.0.0:32145, it answers a request that proves the code
// with this gateway's identity (device id and name of the saved state) and ports (32146,
// 32147), and ignores everything else without an answer. A request's nonce is answered
// once, and the answers leave at a bounded rate (server_limits.h): the answer goes to
// whatever sender address the datagram names.
class gatewayDiscoveryResponder {
 public:
  // Binds the port; "网关发现端口启动失败：%w" when that fails (another gateway holds it).
  static Result<gatewayDiscoveryResponder> open(std::string_view normalizedCode, const runtimeConfig& cfg);

  // Answers until ctx stops, then closes the socket and returns ctx's error.
  Status serve(const RunContext& ctx);

 private:
  gatewayDiscoveryResponder(UniqueFd sock, std::string code, std::string deviceID, std::string name);
  void answer(std::string_view datagram, const ::sockaddr_in& from);

  UniqueFd sock_;
  std::string code_;
  std::string deviceID_;
  std::string name_;
  ReplayGuard answered_;
  TokenBucket rate_;
};

// open and serve in one: a start failure is returned at once, otherwise ctx's error after
// it stops. The gateway service runs this as one of its services.
Status runGatewayDiscovery(const RunContext& ctx, std::string_view normalizedCode, const runtimeConfig& cfg);

}  // namespace halvane::gateway
