#include "gateway/api_relay.h"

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

#include "gateway/constants.h"
#include "gateway/event_loop.h"
#include "gateway/rpc_handler.h"
#include "gateway/server_limits.h"
#include "service/http_client.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Response = http::response<http::string_body>;

class ApiServer;

// One client connection, for as many requests as it keeps alive.
class ApiConnection : public std::enable_shared_from_this<ApiConnection> {
 public:
  ApiConnection(ApiServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void readRequest();
  // The answer of a forwarded call, back on the loop.
  void answer(const std::variant<std::string, RPCRefusal>& sealed);
  // Over the cap of unfinished connections, or the server is shutting down.
  void evicted() {
    pending_.reset();
    close();
  }

 private:
  void onHeader(const error_code& ec);
  void readBody();
  void onBody(const error_code& ec);
  void dispatch();
  void sendPlain(http::status status, std::string_view text, bool cacheControl);
  void send(Response res);
  void leavePending();
  void close();

  ApiServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<PendingSet<ApiConnection>::Handle> pending_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool proven_ = false;  // has delivered a call sealed with the code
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

  // The upstream client blocks (up to its time limit), so each proven call gets a thread;
  // only holders of the code get this far, and they are not limited.
  void forward(RPCCall call, std::shared_ptr<ApiConnection> conn);

 private:
  void accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) std::make_shared<ApiConnection>(*this, std::move(socket))->readRequest();
      accept();
    });
  }

  std::variant<std::string, RPCRefusal> callUpstream(const RPCCall& call) const;

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string code_;
  GatewayIdentity self_;
  std::string upstreamBase_;
  PendingSet<ApiConnection> pending_{kMaxPendingAPIConnections};
  std::map<std::uint64_t, std::thread> workers_;
  std::uint64_t nextWorker_ = 0;
  bool stopping_ = false;
};

void ApiConnection::readRequest() {
  if (closed_ || server_.stopping()) return close();
  // Until it has delivered a call that opens with the code, a connection counts against
  // the cap in every phase: reading, or being answered (a peer that never reads its
  // refusals would otherwise hold a descriptor outside the cap).
  if (!proven_ && !pending_) pending_ = server_.admit(shared_from_this());
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kAPIHeaderLimitBytes));
  // A longer body, cut at the limit, could never open: it is answered like any envelope
  // that does not (onBody).
  parser_->body_limit(kAPIRequestBodyLimitBytes);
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
  if (ec) {
    keepAlive_ = false;
    return sendPlain(http::status::bad_request, "400 Bad Request", false);
  }
  stream_.expires_never();  // the body has no time limit of its own; the pending cap bounds it
  version_ = parser_->get().version();
  keepAlive_ = parser_->get().keep_alive();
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
  if (ec == http::error::body_limit) {
    // The rest of the body is never read, so the connection cannot carry another request.
    keepAlive_ = false;
    return sendPlain(http::status::unauthorized, kUnauthorized.text, true);
  }
  if (ec) {
    keepAlive_ = false;
    return sendPlain(http::status::bad_request, kBadRequest.text, true);
  }
  dispatch();
}

void ApiConnection::dispatch() {
  const auto& req = parser_->get();
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/rpc") return sendPlain(http::status::not_found, "404 page not found", false);

  auto opened = openRPCRequest(req.body(), server_.code(), server_.identity());
  if (auto* refusal = std::get_if<RPCRefusal>(&opened)) {
    return sendPlain(static_cast<http::status>(refusal->status), refusal->text, true);
  }
  proven_ = true;
  leavePending();
  server_.forward(std::move(std::get<RPCCall>(opened)), shared_from_this());
}

void ApiConnection::answer(const std::variant<std::string, RPCRefusal>& sealed) {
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

void ApiConnection::sendPlain(http::status status, std::string_view text, bool cacheControl) {
  Response res(status, version_);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  if (cacheControl) res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text) + "\n";
  send(std::move(res));
}

void ApiConnection::send(Response res) {
  bool again = keepAlive_ && !server_.stopping();
  res.keep_alive(again);
  res.prepare_payload();
  auto owned = std::make_shared<Response>(std::move(res));
  http::async_write(stream_, *owned,
                    [self = shared_from_this(), owned, again](const error_code& ec, std::size_t) {
                      if (ec || !again) return self->close();
                      self->readRequest();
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
  std::uint64_t id = nextWorker_++;
  auto work = asio::make_work_guard(io_);
  try {
    workers_.emplace(id, std::thread([this, id, call = std::move(call), conn, work]() mutable {
                       auto sealed = callUpstream(call);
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
    conn->answer(kBuildFailed);
  }
}

std::variant<std::string, RPCRefusal> ApiServer::callUpstream(const RPCCall& call) const {
  auto req = newJSONRequest(call.method, upstreamBase_ + call.path, call.body);
  if (!req) return kBuildFailed;
  req->maxReplyBytes = kAPIUpstreamReplyLimitBytes;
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
