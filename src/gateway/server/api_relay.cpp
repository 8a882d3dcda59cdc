#include "gateway/server/api_relay.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "gateway/protocol/constants.h"
#include "gateway/protocol/replay_guard.h"
#include "gateway/server/event_loop.h"
#include "gateway/server/proof_failures.h"
#include "gateway/server/rpc_handler.h"
#include "gateway/server/server_limits.h"
#include "service/http_client.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Response = http::response<http::string_body>;

// The answer to an address in its back-off after wrong codes.
constexpr std::string_view kTooManyAttempts = "too many attempts";

class ApiServer;

// One client connection, for as many requests as it keeps alive.
class ApiConnection : public std::enable_shared_from_this<ApiConnection> {
 public:
  ApiConnection(ApiServer& server, tcp::socket socket, std::uint32_t peer)
      : server_(server), peer_(peer), stream_(std::move(socket)) {}

  void readRequest();
  // The answer of a forwarded call, back on the loop.
  void answer(const std::variant<std::string, RPCRefusal>& sealed);
  // Over the cap of unfinished connections, or the server is shutting down.
  void evicted() {
    pending_.reset();
    close();
  }
  // While its call is at the service, the connection watches for the client leaving; a
  // client that has gone takes its call with it.
  void watchWhileForwarded(std::shared_ptr<RunContext> call);

 private:
  void onHeader(const error_code& ec);
  void readBody();
  void onBody(const error_code& ec);
  void dispatch();
  void refuseOversize();
  void sendPlain(http::status status, std::string_view text, bool cacheControl,
                 std::chrono::seconds retryAfter = {});
  void send(Response res);
  void linger();
  void drain();
  void leavePending();
  void close();

  ApiServer& server_;
  std::uint32_t peer_;  // the client's IPv4 address, for its count of wrong codes
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<PendingSet<ApiConnection>::Handle> pending_;
  std::shared_ptr<RunContext> forwarded_;  // the call at the service, if any
  std::array<char, 4096> scratch_{};
  std::size_t lingered_ = 0;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  bool lingerAfterAnswer_ = false;
  bool closed_ = false;
};

class ApiServer {
 public:
  ApiServer(asio::io_context& io, tcp::acceptor acceptor, const std::string& code, const runtimeConfig& cfg,
            const std::string& upstreamBase)
      : io_(io),
        acceptor_(std::move(acceptor)),
        code_(code),
        self_{cfg.State.DeviceID, cfg.State.ManagementToken, cfg.State.DeviceName},
        upstreamBase_(upstreamBase) {}

  ~ApiServer() {
    // Only reached after the loop ran dry, when every worker has posted its answer and
    // been joined; this is for a loop that was abandoned.
    for (auto& [id, t] : workers_) t.join();
  }

  void start() { accept(); }

  // Graceful: no new connections, idle and half-read ones closed; calls already at the
  // service finish and are answered (each bounded by the upstream time limit).
  void shutdown() {
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pending_.closeAll();
  }
  bool stopping() const { return stopping_; }

  PendingSet<ApiConnection>::Handle admit(const std::shared_ptr<ApiConnection>& c) {
    return pending_.admit(c);
  }
  void leavePending(PendingSet<ApiConnection>::Handle h) { pending_.leave(h); }

  const std::string& code() const { return code_; }
  const GatewayIdentity& identity() const { return self_; }
  // False for an envelope this gateway has opened before: a recording sent again.
  bool firstUse(const std::string& nonce) { return seen_.firstUse(nonce); }
  ProofFailures& proofFailures() { return failures_; }

  // The upstream client blocks (up to its time limit), so each proven call gets a thread, at
  // most kMaxForwardedCalls at once.
  void forward(RPCCall call, std::shared_ptr<ApiConnection> conn);

 private:
  void accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        error_code ignored;
        tcp::endpoint peer = socket.remote_endpoint(ignored);
        std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
        std::make_shared<ApiConnection>(*this, std::move(socket), address)->readRequest();
      }
      accept();
    });
  }

  std::variant<std::string, RPCRefusal> callUpstream(const RPCCall& call, const RunContext& cancel) const;

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string code_;
  GatewayIdentity self_;
  std::string upstreamBase_;
  PendingSet<ApiConnection> pending_{kMaxPendingAPIConnections};
  ReplayGuard seen_{kAPIReplayNonces, kAPIReplayMemory};
  ProofFailures failures_{kProofFailureAddresses};
  std::map<std::uint64_t, std::thread> workers_;
  std::uint64_t nextWorker_ = 0;
  bool stopping_ = false;
};

void ApiConnection::readRequest() {
  if (closed_ || server_.stopping()) return close();
  // Until it has delivered a call that opens with the code, a request counts against the cap
  // in every phase: reading, or being answered (a peer that never reads its refusals would
  // otherwise hold a descriptor outside the cap). Each request earns its own way out: an
  // earlier proven call on the same connection gives the next one no pass.
  if (!pending_) pending_ = server_.admit(shared_from_this());
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kAPIHeaderLimitBytes));
  // A longer body, cut at the limit, could never open: it is answered like any envelope
  // that does not (refuseOversize).
  parser_->body_limit(kAPIRequestBodyLimitBytes);
  head_ = false;
  // The header limit covers the wait for the request too, so an idle kept-alive
  // connection is closed after it as well.
  stream_.expires_after(kAPIHeaderTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
}

void ApiConnection::onHeader(const error_code& ec) {
  if (closed_) return;
  if (ec == http::error::header_limit) {
    keepAlive_ = false;
    return sendPlain(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large",
                     false);
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof) {
    return close();
  }
  // A declared length beyond the limit is known from the header alone.
  if (ec == http::error::body_limit) return refuseOversize();
  if (ec) {
    keepAlive_ = false;
    return sendPlain(http::status::bad_request, "400 Bad Request", false);
  }
  version_ = parser_->get().version();
  head_ = parser_->get().method() == http::verb::head;
  keepAlive_ = parser_->get().keep_alive();
  stream_.expires_after(kAPIBodyTimeout);
  auto expect = parser_->get()[http::field::expect];
  if (beast::iequals(expect, "100-continue")) {
    // Clients that wait for this before sending a larger body would otherwise stall.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    return http::async_write(stream_, *cont,
                             [self = shared_from_this(), cont](const error_code& e, std::size_t) {
                               if (e) return self->close();
                               self->readBody();
                             });
  }
  readBody();
}

void ApiConnection::readBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onBody(ec); });
}

void ApiConnection::onBody(const error_code& ec) {
  if (closed_) return;
  if (ec == http::error::body_limit) return refuseOversize();
  if (ec == beast::error::timeout) return close();
  if (ec) {
    keepAlive_ = false;
    return sendPlain(http::status::bad_request, kBadRequest.text, true);
  }
  stream_.expires_never();
  dispatch();
}

// What a body cut at the limit would give: an envelope that does not open. The rest of the
// body is never parsed, so the connection carries no further request; what the client still
// sends is drained after the answer, so that a client that writes its whole request before
// reading gets the answer rather than a reset.
void ApiConnection::refuseOversize() {
  keepAlive_ = false;
  lingerAfterAnswer_ = true;
  sendPlain(http::status::unauthorized, kUnauthorized.text, true);
}

void ApiConnection::dispatch() {
  const auto& req = parser_->get();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/rpc") return sendPlain(http::status::not_found, "404 page not found", false);

  // An address that keeps sending envelopes under wrong codes is answered at once, its
  // envelope unopened, until its back-off has passed.
  ProofFailures& failures = server_.proofFailures();
  if (auto wait = failures.refusedFor(peer_); wait > wait.zero()) {
    keepAlive_ = false;
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return sendPlain(http::status::too_many_requests, kTooManyAttempts, true, seconds);
  }
  auto opened = openRPCRequest(req.body(), server_.code(), server_.identity());
  if (auto* refusal = std::get_if<RPCRefusal>(&opened)) {
    if (refusal->wrongCode) failures.failed(peer_);
    return sendPlain(static_cast<http::status>(refusal->status), refusal->text, true);
  }
  auto& call = std::get<RPCCall>(opened);
  // A repeat is refused exactly like a wrong code: the recorder learns nothing from it.
  if (!server_.firstUse(call.nonce)) return sendPlain(http::status::unauthorized, kUnauthorized.text, true);
  // Only a fresh envelope forgives: a recorded one, sent between guesses, must not.
  failures.proven(peer_);
  leavePending();
  server_.forward(std::move(call), shared_from_this());
}

void ApiConnection::watchWhileForwarded(std::shared_ptr<RunContext> call) {
  forwarded_ = std::move(call);
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec || !self->forwarded_ || self->closed_) return;  // answered (the wait cancelled), or closed
    char byte;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // the next request already arriving: the client is still there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return self->watchWhileForwarded(std::move(self->forwarded_));
    }
    self->forwarded_->stop();  // end of stream or a reset: nobody waits for the answer
    self->close();
  });
}

void ApiConnection::answer(const std::variant<std::string, RPCRefusal>& sealed) {
  if (forwarded_) {
    forwarded_.reset();
    error_code ignored;
    stream_.socket().cancel(ignored);  // ends the watch
  }
  if (closed_) return;
  if (auto* refusal = std::get_if<RPCRefusal>(&sealed)) {
    return sendPlain(static_cast<http::status>(refusal->status), refusal->text, true);
  }
  Response res(http::status::ok, version_);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::get<std::string>(sealed);
  send(std::move(res));
}

void ApiConnection::sendPlain(http::status status, std::string_view text, bool cacheControl,
                              std::chrono::seconds retryAfter) {
  Response res(status, version_);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (cacheControl) res.set(http::field::cache_control, "no-store");
  if (retryAfter.count() > 0) res.set(http::field::retry_after, std::to_string(retryAfter.count()));
  res.body() = std::string(text) + "\n";
  send(std::move(res));
}

void ApiConnection::send(Response res) {
  bool again = keepAlive_ && !server_.stopping();
  res.keep_alive(again);
  res.prepare_payload();
  // An answer to HEAD has the header of the answer to GET and no content: bytes after it
  // would be read as the start of the next answer on the connection.
  if (head_) res.body().clear();
  auto owned = std::make_shared<Response>(std::move(res));
  stream_.expires_after(kAPIWriteTimeout);
  http::async_write(stream_, *owned,
                    [self = shared_from_this(), owned, again](const error_code& ec, std::size_t) {
                      if (ec) return self->close();
                      if (self->lingerAfterAnswer_) return self->linger();
                      if (!again) return self->close();
                      self->readRequest();
                    });
}

void ApiConnection::linger() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kAPILingerTime);
  lingered_ = 0;
  drain();
}

void ApiConnection::drain() {
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->lingered_ += n;
                            if (ec || self->closed_ || self->lingered_ >= kAPILingerLimitBytes)
                              return self->close();
                            self->drain();
                          });
}

void ApiConnection::leavePending() {
  if (pending_) server_.leavePending(*std::exchange(pending_, std::nullopt));
}

void ApiConnection::close() {
  leavePending();
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void ApiServer::forward(RPCCall call, std::shared_ptr<ApiConnection> conn) {
  if (workers_.size() >= kMaxForwardedCalls) return conn->answer(kBusy);
  std::uint64_t id = nextWorker_++;
  auto work = asio::make_work_guard(io_);
  // The call's own cancellation: the client leaving ends it. The gateway's shutdown does
  // not: calls already at the service are answered.
  // Out of descriptors this call alone is refused; the server goes on.
  auto created = RunContext::create();
  if (!created) return conn->answer(kBusy);
  std::shared_ptr<RunContext> cancel = std::move(*created);
  try {
    workers_.emplace(id, std::thread([this, id, call = std::move(call), conn, cancel, work]() mutable {
                       auto sealed = callUpstream(call, *cancel);
                       // The answer, the join and the end of this call's hold on the loop all happen on
                       // the loop's thread; after this post the thread touches nothing shared.
                       asio::post(io_, [this, id, conn = std::move(conn), sealed = std::move(sealed),
                                        work = std::move(work)] {
                         if (auto it = workers_.find(id); it != workers_.end()) {
                           it->second.join();
                           workers_.erase(it);
                         }
                         conn->answer(sealed);
                       });
                     }));
  } catch (const std::system_error&) {
    return conn->answer(kBuildFailed);
  }
  conn->watchWhileForwarded(std::move(cancel));
}

std::variant<std::string, RPCRefusal> ApiServer::callUpstream(const RPCCall& call,
                                                              const RunContext& cancel) const {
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

}  // namespace

Status runGatewayAPI(const RunContext& ctx, const std::string& code, const runtimeConfig& cfg,
                     const std::string& upstreamBase) {
  asio::io_context io(1);
  auto acceptor = listenAllIPv4(io, gateway::kDefaultAPIPort);
  if (!acceptor) return acceptor.error();
  ApiServer server(io, std::move(*acceptor), code, cfg, upstreamBase);
  server.start();
  StopWatch watch(io, ctx, [&] { server.shutdown(); });
  // Returns once the shutdown has closed everything and the last forwarded call is answered.
  io.run();
  return ctx.error();
}

}  // namespace halvane
