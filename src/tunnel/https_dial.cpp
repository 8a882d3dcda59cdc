// The opening of the WebSocket tunnel: TCP (directly or through the environment's HTTP proxy),
// TLS, the HTTP upgrade, and the service's readiness message. Up to the upgrade it runs as a chain
// of completion handlers on the connection's event loop, driven by the caller's thread, so that
// one timer and the run's stop can end whichever step is under way by closing the socket under
// it; the readiness message is read the way the tunnel's bytes are, by the transport.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <stop_token>

#include "base/format.h"
#include "core/encoding.h"
#include "core/host_port.h"
#include "core/tcp_dial.h"
#include "core/text.h"
#include "tunnel/https_constants.h"
#include "tunnel/https_proxy.h"
#include "tunnel/https_url.h"
#include "tunnel/limits.h"
#include "tunnel/transports.h"
#include "tunnel/websocket_connection.h"
#include "tunnel/websocket_transport.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kOpenFailed = "HTTPS 隧道建立失败：";

bool isIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> buf;
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// A header value with a line break would let the value write headers of its own.
bool unsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "user:password" from a URL's user information, as Basic authentication carries it.
std::string basicCredentials(std::string_view userInfo) {
  auto [user, password] = splitUserInfo(userInfo);
  return user + ":" + password;
}

// The answer a server that took the upgrade gives to our key (RFC 6455, 4.2.2).
std::string acceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto item : http::token_list(list))
    if (beast::iequals(item, token)) return true;
  return false;
}

class Opening {
 public:
  Opening(WebSocketConnection& d, TunnelURL url, std::optional<HTTPProxy> proxy, const savedState& state)
      : d_(d),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        deviceID_(state.DeviceID),
        token_(state.ManagementToken),
        timer_(d.ioc) {}

  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // The bytes of the stream that came with the upgrade's answer.
  std::vector<std::byte> readAhead() const {
    auto data = answerBuffer_.data();
    const auto* p = static_cast<const std::byte*>(data.data());
    return {p, p + data.size()};
  }

  Status run(const RunContext& ctx) {
    if (ctx.stopped()) return Error::wrap(kOpenFailed, ctx.error());
    const auto deadline = std::chrono::steady_clock::now() + kWebSocketOpenTimeout;
    // The TCP connection on the run's own dialer, which a stop ends at once; the rest of the
    // opening on the event loop within what is left of the limit.
    auto fd = proxy_ ? dialTcp(ctx, proxy_->host, proxy_->port, kWebSocketOpenTimeout)
                     : dialTcp(ctx, url_.host, url_.portOr443(), kWebSocketOpenTimeout);
    if (!fd)
      return Error::wrap(kOpenFailed, proxy_ ? Error::wrap("proxyconnect tcp: ", fd.error()) : fd.error());
    if (auto adopted = adopt(std::move(*fd)); !adopted) return Error::wrap(kOpenFailed, adopted.error());
    limit(deadline);
    {
      std::stop_callback onStop(ctx.token(),
                                [this] { asio::post(d_.ioc, [this] { abort(cancelledError()); }); });
      asio::post(d_.ioc, [this] { proxy_ ? proxyConnect() : tlsHandshake(); });
      d_.ioc.run();
    }
    // A stop that raced with the end has posted an abort; run it while this object still exists
    // (it does nothing once the outcome is settled).
    d_.ioc.restart();
    d_.ioc.poll();
    d_.ioc.restart();
    return outcome_;
  }

 private:
  void limit(std::chrono::steady_clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) abort(timeoutError("i/o timeout"));
    });
  }

  void abort(Error reason) {
    if (finished_) return;
    if (!abortReason_) abortReason_ = std::move(reason);
    beast::error_code ignored;
    d_.stream.next_layer().close(ignored);
  }

  // The cause of a failed step: the limit or the stop when either cut it, else the step's own.
  Error cause(const std::string& step, beast::error_code ec) const {
    if (abortReason_) return Error::wrap(step, *abortReason_);
    return Error(step + ec.message(), std::error_code(ec));
  }

  void finish(Status outcome) {
    finished_ = true;
    outcome_ = std::move(outcome);
    timer_.cancel();
    if (!outcome_) {
      beast::error_code ignored;
      d_.stream.next_layer().close(ignored);
    }
  }

  void failOpening(Error cause) { finish(Error::wrap(kOpenFailed, std::move(cause))); }

  // The dialled connection becomes the stream's lowest layer.
  Status adopt(UniqueFd fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      return Error::system("getsockname", errno);
    beast::error_code ec;
    d_.stream.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return Error("socket: " + ec.message(), std::error_code(ec));
    fd.release();
    return {};
  }

  void proxyConnect() {
    const std::string target = joinHostPort(url_.host, url_.portOr443());
    connectRequest_.method(http::verb::connect);
    connectRequest_.target(target);
    connectRequest_.version(11);
    connectRequest_.set(http::field::host, target);
    if (proxy_->user) {
      connectRequest_.set(http::field::proxy_authorization,
                          "Basic " + encodeBase64(*proxy_->user + ":" + proxy_->password));
    }
    http::async_write(d_.stream.next_layer(), connectRequest_, [this](beast::error_code ec, std::size_t) {
      if (ec || abortReason_) return failOpening(cause("proxyconnect tcp: ", ec));
      readProxyAnswer();
    });
  }

  void readProxyAnswer() {
    proxyAnswer_.emplace();
    // An answer to CONNECT has no body: after its header the bytes are the tunnel's.
    proxyAnswer_->skip(true);
    proxyAnswer_->header_limit(kProxyAnswerHeaderLimitBytes);
    http::async_read_header(
        d_.stream.next_layer(), proxyBuffer_, *proxyAnswer_, [this](beast::error_code ec, std::size_t) {
          if (ec || abortReason_) return failOpening(cause("proxyconnect tcp: ", ec));
          const auto& answer = proxyAnswer_->get();
          if (answer.result_int() / 100 != 2) {
            return failOpening(Error(format("proxyconnect tcp: the proxy answered %d %s", answer.result_int(),
                                            std::string(answer.reason()))));
          }
          // The server speaks only after our TLS hello; anything already here is not from it.
          if (proxyBuffer_.size() != 0)
            return failOpening(Error("proxyconnect tcp: the proxy sent data after its answer"));
          tlsHandshake();
        });
  }

  void tlsHandshake() {
    SSL* ssl = d_.stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIPLiteral(url_.host)) {
      // Server names are host names only; an address is checked against the certificate's IPs.
      X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    d_.stream.async_handshake([this, ssl](beast::error_code ec) {
      if (ec || abortReason_) {
        long verify = SSL_get_verify_result(ssl);
        if (!abortReason_ && verify != X509_V_OK) {
          return failOpening(Error(std::string("tls: failed to verify certificate: ") +
                                   X509_verify_cert_error_string(verify)));
        }
        return failOpening(cause("tls handshake: ", ec));
      }
      upgrade();
    });
  }

  void upgrade() {
    std::array<unsigned char, 16> nonce;
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
      return failOpening(Error("websocket: no random bytes for the key"));
    key_ = encodeBase64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    request_.method(http::verb::get);
    request_.target(url_.path);
    request_.version(11);
    request_.set(http::field::host, url_.authority());
    request_.set(http::field::upgrade, "websocket");
    request_.set(http::field::connection, "Upgrade");
    request_.set(http::field::sec_websocket_key, key_);
    request_.set(http::field::sec_websocket_version, "13");
    request_.set(http::field::user_agent, kWebSocketUserAgent);
    request_.set(kDeviceHeader, deviceID_);
    request_.set(kTokenHeader, token_);
    if (url_.userInfo)
      request_.set(http::field::authorization, "Basic " + encodeBase64(basicCredentials(*url_.userInfo)));
    http::async_write(d_.stream, request_, [this](beast::error_code ec, std::size_t) {
      if (ec || abortReason_) return failOpening(cause("websocket: ", ec));
      readAnswer();
    });
  }

  void readAnswer() {
    answer_.emplace();
    answer_->header_limit(kUpgradeAnswerHeaderLimitBytes);
    answer_->body_limit(kUpgradeAnswerBodyLimitBytes);
    // Whatever follows the answer stays in the buffer: the stream's first bytes.
    http::async_read(d_.stream, answerBuffer_, *answer_, [this](beast::error_code ec, std::size_t) {
      if (abortReason_ || !answer_->is_header_done()) return failOpening(cause("websocket: ", ec));
      const auto& answer = answer_->get();
      const int status = answer.result_int();
      if (status != 101) {
        std::string_view body = answer.body();
        body = trimSpace(body.substr(0, kRefusalBodyLimitBytes));
        // The service (its certificate was checked) refused the device's credentials.
        std::error_code refused =
            status == 401 || status == 403 ? credentialsRefusedCode() : std::error_code();
        if (!body.empty())
          return finish(Error(format("HTTPS 隧道建立失败（HTTP %d）：%s", status, body), refused));
        Error declined =
            Error::wrap(format("HTTPS 隧道建立失败（HTTP %d）：", status),
                        ec ? cause("websocket: ", ec)
                           : Error("websocket: The WebSocket handshake was declined by the remote peer"));
        return finish(refused ? Error(declined.message(), refused) : declined);
      }
      if (ec) return failOpening(cause("websocket: ", ec));
      if (auto bad = unacceptable(answer))
        return finish(
            Error::wrap("HTTPS 隧道建立失败（HTTP 101）：", Error(std::string("websocket: ") + bad)));
      finish(Status());
    });
  }

  // What makes a 101 answer not the upgrade we asked for, if anything.
  const char* unacceptable(const http::response<http::string_body>& answer) const {
    if (!beast::iequals(answer[http::field::upgrade], "websocket"))
      return "the upgrade is not to a WebSocket";
    if (!hasToken(answer[http::field::connection], "upgrade"))
      return "the answer's Connection is not upgrade";
    if (answer[http::field::sec_websocket_accept] != acceptFor(key_)) return "a wrong Sec-WebSocket-Accept";
    // We offered no extension and no subprotocol; frames of either would not be understood.
    if (answer.count(http::field::sec_websocket_extensions) != 0) return "an extension nobody asked for";
    if (answer.count(http::field::sec_websocket_protocol) != 0) return "a subprotocol nobody asked for";
    return nullptr;
  }

  WebSocketConnection& d_;
  const TunnelURL url_;
  const std::optional<HTTPProxy> proxy_;
  const std::string deviceID_;
  const std::string token_;
  asio::steady_timer timer_;

  http::request<http::empty_body> connectRequest_;
  std::optional<http::response_parser<http::empty_body>> proxyAnswer_;
  beast::flat_buffer proxyBuffer_;
  std::string key_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::string_body>> answer_;
  beast::flat_buffer answerBuffer_;

  std::optional<Error> abortReason_;
  bool finished_ = false;
  Status outcome_;
};

Result<std::unique_ptr<WebSocketTransport>> open(const RunContext& ctx, const runtimeConfig& cfg) {
  const savedState& state = cfg.State;
  if (state.DeviceID.empty() || state.ManagementToken.empty())
    return Error("缺少 HTTPS 隧道设备授权，请重新配对");
  auto url = tunnelURLFromAPI(state.APIURL);
  if (!url) return url.error();
  if (unsafeHeaderValue(state.DeviceID) || unsafeHeaderValue(state.ManagementToken))
    return Error::wrap(kOpenFailed, Error("invalid header field value in the device's credentials"));

  auto proxy = httpsProxyFor(url->host, url->portOr443());
  if (!proxy) return Error::wrap(kOpenFailed, proxy.error());

  auto connection = std::make_unique<WebSocketConnection>();
  SSL_CTX* tls = connection->tls.native_handle();
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // OpenSSL's default locations, or SSL_CERT_FILE / SSL_CERT_DIR when set. A failure here leaves
  // no roots, and the handshake then reports the unverifiable certificate.
  SSL_CTX_set_default_verify_paths(tls);

  std::vector<std::byte> readAhead;
  {
    Opening opening(*connection, std::move(*url), std::move(*proxy), state);
    if (auto s = opening.run(ctx); !s) return s.error();
    readAhead = opening.readAhead();
  }
  auto transport = std::make_unique<WebSocketTransport>(std::move(connection), std::move(readAhead));
  if (auto ready = transport->awaitReady(ctx, std::chrono::steady_clock::now() + kWebSocketReadyTimeout);
      !ready)
    return ready.error();
  return transport;
}

}  // namespace

Result<std::unique_ptr<WebSocketTransport>> openConnectorWebSocket(const RunContext& ctx,
                                                                   const runtimeConfig& cfg) {
  // Asio and Beast report a few failures (memory, a broken TLS library) only by throwing.
  try {
    return open(ctx, cfg);
  } catch (const std::exception& e) {
    return Error::wrap(kOpenFailed, Error(e.what()));
  }
}

}  // namespace halvane
