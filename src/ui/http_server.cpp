#include "ui/http_server.h"

#include "core/thread_group.h"

#include <array>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "ui/constants.h"
#include "ui/peer_check.h"

namespace halvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// After a reply on a connection whose request body was left unread, the connection is closed
// only once the peer has stopped sending or this much time has passed: closing a socket with
// unread input makes the system send a reset, which can destroy the reply before the peer
// has read it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerLimitBytes = 256 * 1024;

class Session;

// The listener's own names as a browser writes them: the address the window is given, and
// the name every system maps to it. Nothing else, so that no other name that resolves to
// this machine is served.
bool isOwnHost(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || beast::iequals(host, "localhost");
}

bool isOwnOrigin(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !beast::iequals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  return isOwnHost(origin.substr(kScheme.size()), port);
}

bool isCrossSite(const http::fields& head, int port) {
  if (auto origin = head.find(http::field::origin);
      origin != head.end() && !isOwnOrigin(origin->value(), port))
    return true;
  // Absent for clients other than browsers; "none" is the user's own navigation.
  auto site = head.find("Sec-Fetch-Site");
  if (site == head.end()) return false;
  return !beast::iequals(site->value(), "same-origin") && !beast::iequals(site->value(), "none");
}

}  // namespace

struct UIHttpServer::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  ThreadGroup handlers;  // the blocking handlers' threads, joined at shutdown
  UIRouter router;
  int port = 0;
  // Touched only on the I/O thread.
  std::unordered_set<Session*> sessions;
  bool stopping = false;
  bool shutDown = false;

  void accept();
  void maybeFinish() {
    if (stopping && sessions.empty()) work.reset();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(UIHttpServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    server_.sessions.insert(this);
  }
  ~Session() {
    server_.sessions.erase(this);
    server_.maybeFinish();
  }

  void start() { readHeader(); }

  // Shutdown: a connection that waits for its next request has none in progress.
  void closeIfIdle() {
    if (!waitingForHeader_) return;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void readHeader() {
    if (server_.stopping) return;  // the session ends here
    parser_.emplace();
    parser_->header_limit(kUIHeaderLimitBytes);
    // The body is read, if at all, up to the UI's limit by readBody; the parser itself must
    // not refuse a larger one before the route has had its say.
    parser_->body_limit(boost::none);
    waitingForHeader_ = true;
    stream_.expires_after(kUIHeaderReadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    waitingForHeader_ = false;
    if (ec) return;  // time-out, a malformed request or the peer gone: the connection ends
    stream_.expires_never();
    const auto& head = parser_->get();
    request_ = UIRequest{};
    request_.method = std::string(head.method_string());
    std::string_view target = head.target();
    request_.path = std::string(target.substr(0, target.find('?')));
    request_.crossSite = isCrossSite(head, server_.port);
    if (auto host = head.find(http::field::host);
        host == head.end() || !isOwnHost(host->value(), server_.port)) {
      route_ = UIRoute{.handle = [](const UIRequest&) { return misdirected(); }};
      return dispatch();
    }
    route_ = server_.router(request_);
    if (!route_.readBody || parser_->is_done()) {
      request_.bodyWhole = parser_->is_done();
      return dispatch();
    }
    body_.assign(kUIRequestBodyLimitBytes, '\0');
    received_ = 0;
    // One limit for all of the body that is read, counted from the header's end.
    stream_.expires_after(kUIBodyReadTimeout);
    // A client that waits for permission before sending its body (curl does for larger
    // bodies) would otherwise stall for a second.
    // Written as bytes: a second message type would compile the whole writer again.
    if (beast::iequals(head[http::field::expect], "100-continue") && head.version() == 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (!ec) self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    auto& b = parser_->get().body();
    b.data = body_.data() + received_;
    b.size = body_.size() - received_;
    b.more = true;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return;
    received_ = body_.size() - parser_->get().body().size;
    if (!parser_->is_done() && received_ < body_.size()) return readBody();
    stream_.expires_never();
    request_.bodyWhole = parser_->is_done();
    body_.resize(received_);
    request_.body = std::move(body_);
    body_ = {};
    dispatch();
  }

  void dispatch() {
    if (!route_.blocking) return write(runRoute());
    // The thread gives its reference back with the reply: once the reply is posted nothing on
    // it touches the session. The server's shutdown waits for every reply, so joining the
    // threads afterwards waits for no handler.
    try {
      server_.handlers.start([self = shared_from_this()]() mutable {
        UIReply reply = self->runRoute();
        auto executor = self->stream_.get_executor();
        net::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
          self->write(std::move(reply));
        });
      });
    } catch (const std::exception& e) {  // no thread to be had: the request fails, the server stays
      write(failure(e));
    }
  }

  // An exception (memory, threads) fails this one request instead of the whole process.
  UIReply runRoute() {
    try {
      return route_.handle(request_);
    } catch (const std::exception& e) {
      return failure(e);
    }
  }

  static UIReply misdirected() {
    UIReply r;
    r.status = 421;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    r.body = "421 misdirected request\n";
    return r;
  }

  static UIReply failure(const std::exception& e) {
    UIReply r;
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::string(e.what()) + "\n";
    return r;
  }

  void write(UIReply reply) {
    const auto& head = parser_->get();
    response_.emplace(static_cast<http::status>(reply.status), head.version());
    for (auto& [name, value] : reply.headers) response_->set(name, value);
    response_->body() = std::move(reply.body);
    // Unread body bytes would be taken for the next request, so such a connection ends here.
    response_->keep_alive(head.keep_alive() && request_.bodyWhole && !server_.stopping);
    response_->prepare_payload();
    // An answer to HEAD has the header of the answer to GET and no content: bytes after it
    // would be read as the start of the next answer on the connection.
    if (head.method() == http::verb::head) response_->body().clear();
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(beast::error_code ec) {
    if (ec) return;
    const bool keepAlive = response_->keep_alive();
    response_.reset();
    if (keepAlive) return readHeader();
    linger();
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    lingered_ = 0;
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (!ec && self->lingered_ < kLingerLimitBytes) self->drain();
                            });
  }

  UIHttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  UIRequest request_;
  UIRoute route_;
  std::string body_;
  std::size_t received_ = 0;
  std::size_t lingered_ = 0;
  std::array<char, 4096> scratch_{};
  bool waitingForHeader_ = false;
};

}  // namespace

void UIHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // The acceptor was closed by shutdown; any other failure (out of descriptors, for one)
      // is transient, and the next connection may well succeed.
      if (!stopping && acceptor.is_open()) accept();
      return;
    }
    if (sessions.size() < kUIMaxConnections && peerIsThisUser(socket.native_handle())) {
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

Result<std::unique_ptr<UIHttpServer>> UIHttpServer::listenLoopback() {
  auto impl = std::make_shared<Impl>();
  beast::error_code ec;
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message(), std::error_code(ec));
  return std::unique_ptr<UIHttpServer>(new UIHttpServer(std::move(impl)));
}

UIHttpServer::~UIHttpServer() {
  shutdown();
}

int UIHttpServer::port() const {
  beast::error_code ec;
  auto at = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

void UIHttpServer::serve(UIRouter router) {
  impl_->router = std::move(router);
  impl_->port = port();
  impl_->work.emplace(impl_->io.get_executor());
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

void UIHttpServer::shutdown() {
  if (impl_->shutDown) return;
  impl_->shutDown = true;
  if (!impl_->thread.joinable()) return;
  net::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (Session* s : impl->sessions) s->closeIfIdle();
    impl->maybeFinish();
  });
  impl_->thread.join();
  impl_->handlers.join();
}

}  // namespace halvane
