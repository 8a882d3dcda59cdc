// The benchmark's WebSocket endpoint: accepts the connector's tunnel WebSocket over TLS, checks
// the device's two headers, says "connected", then carries binary messages both ways to a TCP
// address (the tunnel server's sshd). Native and lean on purpose, so that a measurement of the
// connector's WebSocket way measures the connector and not the endpoint; the service simulator
// keeps its own endpoint for the tests.
//
//   halvane-ws-peer --cert FILE --key FILE --target HOST:PORT --device ID --token TOKEN
//                   [--listen HOST:PORT]
//
// Prints "listening PORT" once it accepts connections; serves until SIGTERM or SIGINT. Any
// other request (the connector's API calls among them) is answered 503, so they fail as an
// unreachable service would.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// One read of either side: large, so that per-operation costs vanish next to the bytes.
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kRequestLimitBytes = 16 * 1024;

struct Settings {
  std::string cert, key, target, device, token, listen = "127.0.0.1:0";
};

std::pair<std::string, std::string> splitHostPort(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("HOST:PORT expected: " + s);
  return {s.substr(0, colon), s.substr(colon + 1)};
}

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket socket, asio::ssl::context& tls, const Settings& settings)
      : ws_(std::move(socket), tls),
        ssh_(ws_.get_executor()),
        settings_(settings),
        fromWs_(kChunkBytes),
        fromSsh_(kChunkBytes) {}

  void start() {
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](error_code ec) {
                                       if (!ec) self->readRequest();
                                     });
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kRequestLimitBytes);
    parser_->body_limit(kRequestLimitBytes);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }

  void answer() {
    const auto& req = parser_->get();
    const bool authorized = req["X-Pellum-Connector-Device"] == settings_.device &&
                            req["X-Pellum-Connector-Token"] == settings_.token;
    if (!websocket::is_upgrade(req) || !authorized) {
      auto res = std::make_shared<http::response<http::string_body>>(
          websocket::is_upgrade(req) ? http::status::unauthorized : http::status::service_unavailable, 11);
      res->body() = authorized ? "not a tunnel request\n" : "unknown device\n";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](error_code, std::size_t) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
      });
      return;
    }
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
      if (!ec) self->dialTarget();
    });
  }

  void dialTarget() {
    auto [host, port] = splitHostPort(settings_.target);
    error_code ec;
    auto endpoints = tcp::resolver(ws_.get_executor()).resolve(host, port, ec);
    if (ec) return fail("resolve", ec);
    asio::async_connect(ssh_, endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail("connect", ec);
      self->ssh_.set_option(tcp::no_delay(true));
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(std::string_view("connected")), [self](error_code ec, std::size_t) {
        if (ec) return self->fail("ready", ec);
        self->ws_.binary(true);
        self->pumpToSsh();
        self->pumpToWs();
      });
    });
  }

  void pumpToSsh() {
    ws_.async_read_some(asio::buffer(fromWs_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->fail("read websocket", ec);
      if (!self->ws_.got_binary()) return self->fail("read websocket", websocket::error::bad_data_frame);
      asio::async_write(self->ssh_, asio::buffer(self->fromWs_.data(), n),
                        [self](error_code ec, std::size_t) {
                          if (ec) return self->fail("write ssh", ec);
                          self->pumpToSsh();
                        });
    });
  }

  void pumpToWs() {
    ssh_.async_read_some(asio::buffer(fromSsh_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->fail("read ssh", ec);
      // sshd keeps Nagle on for a session without a terminal: its next small packet waits
      // for this acknowledgement, which the kernel would otherwise delay by 40 ms.
      int on = 1;
      ::setsockopt(self->ssh_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      self->ws_.async_write(asio::buffer(self->fromSsh_.data(), n), [self](error_code ec, std::size_t) {
        if (ec) return self->fail("write websocket", ec);
        self->pumpToWs();
      });
    });
  }

  // Either side ending ends both: the connector sees its stream close, sshd its client go.
  void fail(const char* step, error_code ec) {
    if (done_) return;
    done_ = true;
    if (ec != asio::error::eof && ec != websocket::error::closed && ec != asio::error::operation_aborted)
      std::fprintf(stderr, "ws-peer: %s: %s\n", step, ec.message().c_str());
    error_code ignored;
    ssh_.close(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
  tcp::socket ssh_;
  const Settings& settings_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> fromWs_, fromSsh_;
  bool done_ = false;
};

class Listener {
 public:
  Listener(asio::io_context& ioc, asio::ssl::context& tls, const Settings& settings)
      : acceptor_(ioc), tls_(tls), settings_(settings) {
    auto [host, port] = splitHostPort(settings.listen);
    tcp::endpoint at(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Tunnel>(std::move(socket), tls_, settings_)->start();
      accept();
    });
  }

 private:
  tcp::acceptor acceptor_;
  asio::ssl::context& tls_;
  const Settings& settings_;
};

Settings parse(int argc, char** argv) {
  Settings s;
  std::map<std::string, std::string*> names{{"--cert", &s.cert},     {"--key", &s.key},
                                            {"--target", &s.target}, {"--device", &s.device},
                                            {"--token", &s.token},   {"--listen", &s.listen}};
  for (int i = 1; i + 1 < argc; i += 2) {
    auto it = names.find(argv[i]);
    if (it == names.end()) throw std::runtime_error(std::string("unknown option ") + argv[i]);
    *it->second = argv[i + 1];
  }
  if (s.cert.empty() || s.key.empty() || s.target.empty() || s.device.empty() || s.token.empty())
    throw std::runtime_error("--cert, --key, --target, --device and --token are required");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Settings settings = parse(argc, argv);
    asio::io_context ioc(1);
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(settings.cert);
    tls.use_private_key_file(settings.key, asio::ssl::context::pem);
    Listener listener(ioc, tls, settings);
    listener.accept();
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](error_code, int) { ioc.stop(); });
    std::cout << "listening " << listener.port() << std::endl;
    ioc.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws-peer: %s\n", e.what());
    return 1;
  }
}
