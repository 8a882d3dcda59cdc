#include "ui/http_server.h"

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include "http/listen.h"
#include "http/server.h"
#include "ui/constants.h"
#include "ui/peer_check.h"

namespace halvane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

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

bool isCrossSite(const bhttp::fields& head, int port) {
  if (auto origin = head.find(bhttp::field::origin);
      origin != head.end() && !isOwnOrigin(origin->value(), port))
    return true;
  // Absent for clients other than browsers; "none" is the user's own navigation.
  auto site = head.find("Sec-Fetch-Site");
  if (site == head.end()) return false;
  return !beast::iequals(site->value(), "same-origin") && !beast::iequals(site->value(), "none");
}

ServerReply toHttp(UIReply r) {
  ServerReply reply;
  reply.status = r.status;
  reply.headers = std::move(r.headers);
  reply.body = std::move(r.body);
  return reply;
}

ServerReply failure(std::string_view what) {
  ServerReply r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::string(what) + "\n";
  return r;
}

// A request's header is in: the Host check, then the UI's own route. The route's handler
// sees the request only once its body (as much as the route reads) is in.
ServerRoute uiRoute(const UIRouter& router, const ServerRequest& head, int port) {
  if (auto host = head.fields.find(bhttp::field::host);
      host == head.fields.end() || !isOwnHost(host->value(), port)) {
    return ServerRoute{.handle = [](ServerRequest&) -> ServerOutcome {
      return httpPlainReply(421, "421 misdirected request");
    }};
  }
  auto request = std::make_shared<UIRequest>();
  request->method = head.method;
  request->path = head.path;
  request->crossSite = isCrossSite(head.fields, port);
  UIRoute route = router(*request);
  return ServerRoute{
      .body = route.readBody ? ServerRoute::Body::prefix : ServerRoute::Body::none,
      .handle = [request, blocking = route.blocking,
                 handle = std::move(route.handle)](ServerRequest& r) -> ServerOutcome {
        request->body = std::move(r.body);
        request->bodyWhole = r.bodyWhole;
        if (!blocking) return toHttp(handle(*request));
        // The UI's handlers end on their own: a client that leaves does not stop them.
        return ServerWork([request, handle](const RunContext&) { return toHttp(handle(*request)); });
      }};
}

}  // namespace

struct UIHttpServer::Impl {
  net::io_context io{1};
  std::optional<net::ip::tcp::acceptor> acceptor;
  std::optional<HttpServer> server;
  std::thread thread;
  UIRouter router;
  int port = 0;
  bool shutDown = false;
};

Result<std::unique_ptr<UIHttpServer>> UIHttpServer::listenLoopback() {
  auto impl = std::make_shared<Impl>();
  auto acceptor = halvane::listenLoopback(impl->io);
  if (!acceptor) return acceptor.error();
  impl->acceptor.emplace(std::move(*acceptor));
  boost::system::error_code ec;
  impl->port = impl->acceptor->local_endpoint(ec).port();
  return std::unique_ptr<UIHttpServer>(new UIHttpServer(std::move(impl)));
}

UIHttpServer::~UIHttpServer() {
  shutdown();
}

int UIHttpServer::port() const {
  return impl_->port;
}

void UIHttpServer::serve(UIRouter router) {
  impl_->router = std::move(router);
  HttpServerOptions options;
  options.limits = {.headerBytes = kUIHeaderLimitBytes,
                    .headerTimeout = kUIHeaderReadTimeout,
                    .bodyBytes = kUIRequestBodyLimitBytes,
                    .bodyTimeout = kUIBodyReadTimeout,
                    .writeTimeout = kUIWriteTimeout,
                    .lingerTime = kUILingerTime,
                    .lingerBytes = kUILingerLimitBytes};
  options.maxConnections = kUIMaxConnections;
  options.admit = [](int fd) { return peerIsThisUser(fd); };
  options.route = [impl = impl_.get()](const ServerRequest& head) {
    return uiRoute(impl->router, head, impl->port);
  };
  options.badBody = httpPlainReply(400, "400 Bad Request");
  options.failed = failure;
  impl_->server.emplace(impl_->io, std::move(*impl_->acceptor), std::move(options));
  impl_->acceptor.reset();
  impl_->server->start();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

void UIHttpServer::shutdown() {
  if (impl_->shutDown) return;
  impl_->shutDown = true;
  if (!impl_->thread.joinable()) return;
  net::post(impl_->io, [impl = impl_.get()] { impl->server->shutdown(); });
  impl_->thread.join();
  impl_->server->join();
}

}  // namespace halvane
