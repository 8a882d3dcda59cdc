#include "gateway/server/api_relay.h"

#include <chrono>
#include <memory>
#include <variant>

#include "gateway/protocol/constants.h"
#include "gateway/protocol/replay_guard.h"
#include "gateway/server/event_loop.h"
#include "gateway/server/proof_failures.h"
#include "gateway/server/rpc_handler.h"
#include "gateway/server/server_limits.h"
#include "http/listen.h"
#include "http/server.h"
#include "service/http_client.h"

namespace halvane {
namespace {

// The answer to an address in its back-off after wrong codes.
constexpr std::string_view kTooManyAttempts = "too many attempts";

ServerReply refusal(const RPCRefusal& r) {
  return httpPlainReply(r.status, r.text, true);
}

// What the relay's one route needs: the code, who the gateway is, and the memories of
// envelopes opened and of wrong codes. Touched only on the loop's thread, except the
// constant members, which the calls at the service read.
class ApiRelay {
 public:
  ApiRelay(const std::string& code, const runtimeConfig& cfg, const std::string& upstreamBase)
      : code_(code),
        self_{cfg.State.DeviceID, cfg.State.ManagementToken, cfg.State.DeviceName},
        upstreamBase_(upstreamBase) {}

  // Every path's body is read (up to the limit) before it is answered, as before any route
  // existed; a body beyond the limit could never open.
  ServerRoute route() {
    return ServerRoute{.body = ServerRoute::Body::whole,
                       .handle = [this](ServerRequest& r) { return handle(r); }};
  }

 private:
  ServerOutcome handle(ServerRequest& req) {
    // What a body cut at the limit would give: an envelope that does not open. The rest of
    // the body is never parsed, so the connection carries no further request.
    if (!req.bodyWhole) return refusal(kUnauthorized);
    if (req.path != "/rpc") return httpPlainReply(404, "404 page not found");

    // An address that keeps sending envelopes under wrong codes is answered at once, its
    // envelope unopened, until its back-off has passed.
    if (auto wait = failures_.refusedFor(req.peerIPv4); wait > wait.zero()) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
      ServerReply r = httpPlainReply(429, kTooManyAttempts, true);
      r.headers.emplace_back("Retry-After", std::to_string(seconds.count()));
      r.close = true;
      return r;
    }
    auto opened = openRPCRequest(req.body, code_, self_);
    if (auto* refused = std::get_if<RPCRefusal>(&opened)) {
      if (refused->wrongCode) failures_.failed(req.peerIPv4);
      return refusal(*refused);
    }
    auto& call = std::get<RPCCall>(opened);
    // A repeat is refused exactly like a wrong code: the recorder learns nothing from it.
    if (!seen_.firstUse(call.nonce)) return refusal(kUnauthorized);
    // Only a fresh envelope forgives: a recorded one, sent between guesses, must not.
    failures_.proven(req.peerIPv4);
    // The upstream client blocks (up to its time limit): the call goes to a worker. The
    // client leaving ends it; the gateway's shutdown does not: calls already at the service
    // are answered.
    return ServerWork([this, call = std::move(call)](const RunContext& stop) { return forward(call, stop); });
  }

  ServerReply forward(const RPCCall& call, const RunContext& cancel) const {
    auto sealed = callUpstream(call, cancel);
    if (auto* refused = std::get_if<RPCRefusal>(&sealed)) return refusal(*refused);
    ServerReply res;
    res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    res.body = std::move(std::get<std::string>(sealed));
    return res;
  }

  std::variant<std::string, RPCRefusal> callUpstream(const RPCCall& call, const RunContext& cancel) const {
    auto req = newJSONRequest(call.method, upstreamBase_ + call.path, call.body);
    if (!req) return kBuildFailed;
    req->maxReplyBytes = kAPIUpstreamReplyLimitBytes;
    req->cancel = &cancel;
    HttpClient client(connectorHTTPTransport(), kAPIUpstreamTimeout);
    auto res = client.send(std::move(*req));
    if (!res) return kUpstreamUnavailable;
    // A body cut short (time limit, broken connection) is used as far as it came; it then
    // fails to seal unless what came is whole JSON.
    return sealRPCAnswer(code_, res->status, res->body);
  }

  const std::string code_;
  const GatewayIdentity self_;
  const std::string upstreamBase_;
  ReplayGuard seen_{kAPIReplayNonces, kAPIReplayMemory};
  ProofFailures failures_{kProofFailureAddresses};
};

}  // namespace

Status runGatewayAPI(const RunContext& ctx, const std::string& code, const runtimeConfig& cfg,
                     const std::string& upstreamBase) {
  boost::asio::io_context io(1);
  auto acceptor = listenAllIPv4(io, gateway::kDefaultAPIPort);
  if (!acceptor) return acceptor.error();
  ApiRelay relay(code, cfg, upstreamBase);
  HttpServerOptions options;
  options.limits = {.headerBytes = kAPIHeaderLimitBytes,
                    .headerTimeout = kAPIHeaderTimeout,
                    .bodyBytes = kAPIRequestBodyLimitBytes,
                    .bodyTimeout = kAPIBodyTimeout,
                    .writeTimeout = kAPIWriteTimeout,
                    .lingerTime = kAPILingerTime,
                    .lingerBytes = kAPILingerLimitBytes};
  options.maxPending = kMaxPendingAPIConnections;
  options.maxWorkers = kMaxForwardedCalls;
  options.route = [&relay](const ServerRequest&) { return relay.route(); };
  options.badBody = refusal(kBadRequest);
  options.busy = [] { return refusal(kBusy); };
  options.failed = [](std::string_view) { return refusal(kBuildFailed); };
  HttpServer server(io, std::move(*acceptor), std::move(options));
  server.start();
  StopWatch watch(io, ctx, [&] { server.shutdown(); });
  // Returns once the shutdown has closed everything and the last forwarded call is answered.
  io.run();
  server.join();
  return ctx.error();
}

}  // namespace halvane
