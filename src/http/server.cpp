#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/thread_group.h"
#include "http/listen.h"
#include "http/pending_set.h"

namespace halvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The stop of one request's work, ended when its client leaves. Short of descriptors there is
// none: that request alone is refused.
Result<std::shared_ptr<RunContext>> newRequestStop() {
  auto made = RunContext::create();
  if (!made) return Error::wrap("cannot create the request's stop: ", made.error());
  return std::shared_ptr<RunContext>(std::move(*made));
}

class Connection;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, tcp::acceptor acceptor, HttpServerOptions options)
      : io(io), acceptor(std::move(acceptor)), options(std::move(options)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  HttpServerOptions options;
  // Keeps the loop running until the shutdown has closed every connection.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ThreadGroup workers;
  // Touched only on the loop's thread.
  std::unordered_set<Connection*> connections;
  PendingSet<Connection> pending{options.maxPending};
  std::size_t working = 0;
  bool stopping = false;

  void admit(tcp::socket socket);
  void maybeFinish() {
    if (stopping && connections.empty()) work.reset();
  }
  ServerReply failed(std::string_view what) const {
    try {
      if (options.failed) return options.failed(what);
    } catch (const std::exception&) {
    }
    return httpPlainReply(500, "500 Internal Server Error");
  }
};

namespace {

// One client connection, for as many requests as it keeps alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::uint32_t peer)
      : server_(std::move(server)), stream_(std::move(socket)), peer_(peer) {
    server_->connections.insert(this);
  }
  ~Connection() {
    server_->connections.erase(this);
    server_->maybeFinish();
  }

  void start() {
    guarded([&] { readHeader(); });
  }

  // Over the cap of pending connections, or the server is shutting down.
  void evicted() {
    pending_.reset();
    close();
  }

  // The shutdown: a connection whose request is not with a worker has nothing in progress.
  void closeUnlessWorking() {
    if (!earned_) close();
  }

 private:
  const ServerLimits& limits() const { return server_->options.limits; }

  // Every completion comes in through one of these: no exception (memory, for one) leaves
  // into the loop; it ends this connection alone.
  template <class Fn>
  void guarded(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception&) {
      close();
    }
  }
  void onHeader(const error_code& ec) {
    guarded([&] { header(ec); });
  }
  void onBody(const error_code& ec) {
    guarded([&] { body(ec); });
  }
  void onWritten(const error_code& ec) {
    guarded([&] { written(ec); });
  }
  void workDone(ServerReply reply) {
    guarded([&] { replied(std::move(reply)); });
  }

  void readHeader() {
    if (closed_) return;
    if (server_->stopping) return close();
    earned_ = false;
    // Until it is handed to a worker, a request counts against the cap in every phase:
    // reading, or being answered (a peer that never reads its refusals would otherwise hold
    // a descriptor outside the cap). An earlier request that earned a place gives the next
    // one no pass.
    if (!pending_) pending_ = server_->pending.admit(shared_from_this());
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().headerBytes));
    // The body is read, if at all, by readBody under the route's rule; the parser itself must
    // not refuse a larger one before the route has had its say.
    parser_->body_limit(boost::none);
    request_ = ServerRequest{};
    request_.peerIPv4 = peer_;
    stream_.expires_after(limits().headerTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void header(const error_code& ec) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit) {
      return write(httpPlainReply(431, "431 Request Header Fields Too Large"));
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return close();
    }
    if (ec) return write(httpPlainReply(400, "400 Bad Request"));
    stream_.expires_never();
    const auto& head = parser_->get();
    request_.verb = head.method();
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    request_.path = request_.target.substr(0, request_.target.find('?'));
    request_.version = head.version();
    request_.keepAlive = head.keep_alive();
    request_.fields = static_cast<const bhttp::fields&>(head);
    try {
      route_ = server_->options.route(request_);
    } catch (const std::exception& e) {
      route_ = ServerRoute{};
      route_.handle = [reply = server_->failed(e.what())](ServerRequest&) -> ServerOutcome { return reply; };
    }
    const auto declared = parser_->content_length();
    const bool tooLong = declared && *declared > limits().bodyBytes;
    if (route_.body == ServerRoute::Body::none || parser_->is_done() ||
        (route_.body == ServerRoute::Body::whole && tooLong)) {
      request_.bodyWhole = parser_->is_done();
      return dispatch();
    }
    // Left uninitialised: a large buffer is mapped lazily, so a peer that announces a body and
    // trickles it costs memory only for what it sent.
    bodySize_ = declared ? std::min<std::size_t>(*declared, limits().bodyBytes) : limits().bodyBytes;
    body_.reset(new char[bodySize_]);
    received_ = 0;
    stream_.expires_after(limits().bodyTimeout);
    // A client that waits for permission before sending its body (curl does for larger
    // bodies) would otherwise stall for a second. Written as bytes: a second message type
    // would compile the whole writer again. An HTTP/1.0 client knows no interim answer.
    if (beast::iequals(head[bhttp::field::expect], "100-continue") && head.version() == 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& e, std::size_t) {
                          if (self->closed_) return;
                          if (e) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    auto& b = parser_->get().body();
    b.data = body_.get() + received_;
    b.size = bodySize_ - received_;
    b.more = true;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void body(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return close();
    if (ec) return write(server_->options.badBody);
    received_ = bodySize_ - parser_->get().body().size;
    if (!parser_->is_done() && received_ < bodySize_) return readBody();
    stream_.expires_never();
    request_.bodyWhole = parser_->is_done();
    request_.body.assign(body_.get(), received_);
    body_.reset();
    dispatch();
  }

  void dispatch() {
    ServerOutcome outcome;
    try {
      outcome = route_.handle(request_);
    } catch (const std::exception& e) {
      outcome = server_->failed(e.what());
    }
    if (auto* reply = std::get_if<ServerReply>(&outcome)) return write(std::move(*reply));
    startWork(std::move(std::get<ServerWork>(outcome)));
  }

  // The handler blocks, so it runs on a worker; its reply comes back to the loop. The worker
  // gives its reference back with the reply: once that is posted nothing on it touches the
  // connection.
  void startWork(ServerWork work) {
    earned_ = true;
    leavePending();
    if (server_->working >= server_->options.maxWorkers) {
      ServerReply busy = httpPlainReply(503, "503 Service Unavailable");
      try {
        if (server_->options.busy) busy = server_->options.busy();
      } catch (const std::exception&) {
      }
      return write(std::move(busy));
    }
    auto stop = newRequestStop();
    if (!stop) return write(server_->failed(stop.error().message()));
    try {
      server_->workers.start([self = shared_from_this(), work = std::move(work), stop = *stop]() mutable {
        ServerReply reply;
        try {
          reply = work(*stop);
        } catch (const std::exception& e) {
          reply = self->server_->failed(e.what());
        }
        try {
          auto executor = self->stream_.get_executor();
          asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
            self->workDone(std::move(reply));
          });
        } catch (const std::exception&) {  // nothing to be done: the loop never hears back
        }
      });
    } catch (const std::exception& e) {  // no thread to be had: the request fails, the server stays
      return write(server_->failed(e.what()));
    }
    ++server_->working;
    watchWhileWorking(std::move(*stop));
  }

  // While its request is with a worker, the connection watches for the client leaving; a
  // client that has gone takes its work's run with it.
  void watchWhileWorking(std::shared_ptr<RunContext> stop) {
    workStop_ = std::move(stop);
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec || !self->workStop_ || self->closed_) return;  // answered (the wait cancelled), or closed
      char byte;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request already arriving: the client is still there
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return self->guarded([&] { self->watchWhileWorking(std::move(self->workStop_)); });
      }
      self->workStop_->stop();  // end of stream or a reset: nobody waits for the reply
      self->close();
    });
  }

  void replied(ServerReply reply) {
    --server_->working;
    if (workStop_) {
      workStop_.reset();
      error_code ignored;
      stream_.socket().cancel(ignored);  // ends the watch
    }
    if (closed_) return;
    write(std::move(reply));
  }

  void write(ServerReply reply) {
    if (closed_) return;
    response_.emplace(static_cast<bhttp::status>(reply.status), request_.version);
    for (auto& [name, value] : reply.headers) response_->set(name, value);
    response_->body() = std::move(reply.body);
    // Unread body bytes would be taken for the next request, so such a connection ends here.
    response_->keep_alive(request_.keepAlive && request_.bodyWhole && !reply.close && !server_->stopping);
    response_->prepare_payload();
    // An answer to HEAD has the header of the answer to GET and no content: bytes after it
    // would be read as the start of the next answer on the connection.
    if (request_.verb == bhttp::verb::head) response_->body().clear();
    stream_.expires_after(limits().writeTimeout);
    bhttp::async_write(stream_, *response_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void written(const error_code& ec) {
    if (closed_) return;
    if (ec) return close();
    const bool keepAlive = response_->keep_alive();
    response_.reset();
    if (keepAlive) return readHeader();
    linger();
  }

  // The last reply is out: the peer sees the end of the stream at once, and what it still
  // sends is drained until it closes, so that its own writes complete and it reads the reply
  // rather than a reset.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(limits().lingerTime);
    lingered_ = 0;
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->closed_ || self->lingered_ >= self->limits().lingerBytes)
                                return self->close();
                              self->drain();
                            });
  }

  void leavePending() {
    if (pending_) server_->pending.leave(*std::exchange(pending_, std::nullopt));
  }

  void close() {
    leavePending();
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream stream_;
  std::uint32_t peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<PendingSet<Connection>::Handle> pending_;
  std::shared_ptr<RunContext> workStop_;  // the run of the work in progress, if any
  ServerRequest request_;
  ServerRoute route_;
  std::unique_ptr<char[]> body_;
  std::size_t bodySize_ = 0;
  std::size_t received_ = 0;
  std::size_t lingered_ = 0;
  std::array<char, 4096> scratch_{};
  bool earned_ = false;  // this request is, or was, with a worker
  bool closed_ = false;
};

}  // namespace

void HttpServer::Impl::admit(tcp::socket socket) {
  if (stopping) return;
  if (connections.size() >= options.maxConnections ||
      (options.admit && !options.admit(socket.native_handle())))
    return;
  error_code ignored;
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  std::uint32_t address = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  // The connection's reference to the server keeps its state for handlers that outlive the
  // server object (a loop abandoned with work posted).
  std::make_shared<Connection>(shared_from_this(), std::move(socket), address)->start();
}

ServerReply httpPlainReply(unsigned status, std::string_view text, bool noStore) {
  ServerReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  if (noStore) r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::string(text) + "\n";
  return r;
}

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(acceptor), std::move(options))) {}

HttpServer::~HttpServer() {
  join();
}

void HttpServer::start() {
  impl_->work.emplace(impl_->io.get_executor());
  acceptEach(impl_->acceptor, [impl = impl_](tcp::socket socket) { impl->admit(std::move(socket)); });
}

void HttpServer::shutdown() {
  Impl& s = *impl_;
  if (s.stopping) return;
  s.stopping = true;
  error_code ignored;
  s.acceptor.close(ignored);
  s.pending.closeAll();
  // Snapshot: closing a connection can end it, which changes the set.
  std::vector<std::weak_ptr<Connection>> all;
  for (Connection* c : s.connections) all.push_back(c->weak_from_this());
  for (auto& weak : all) {
    if (auto c = weak.lock()) c->closeUnlessWorking();
  }
  s.maybeFinish();
}

void HttpServer::join() {
  impl_->workers.join();
}

}  // namespace halvane
