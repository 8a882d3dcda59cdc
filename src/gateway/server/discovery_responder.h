#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "gateway/protocol/replay_guard.h"
#include "gateway/server/proof_failures.h"
#include "gateway/server/token_bucket.h"
#include "platform/fd.h"

// The gateway's answering side of discovery (UDP port 32145, IPv4).
namespace halvane::gateway {

// The gateway's side: bound to 0.0.0.0:32145, it answers a request that proves the code
// with this gateway's identity (device id and name of the saved state) and ports (32146,
// 32147), and ignores everything else without an answer. A request's nonce is answered
// once, and the answers leave at a bounded rate (server_limits.h): the answer goes to
// whatever sender address the datagram names. Wrong proofs slow down and then lock out the
// sender address (ProofFailures).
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
  ProofFailures failures_;
};

// open and serve in one: a start failure is returned at once, otherwise ctx's error after
// it stops. The gateway service runs this as one of its services.
Status runGatewayDiscovery(const RunContext& ctx, std::string_view normalizedCode, const runtimeConfig& cfg);

}  // namespace halvane::gateway
