// The opening of the WebSocket tunnel: TCP (directly or through the environment's HTTP proxy),
// TLS, the HTTP upgrade, and the service's readiness message. It runs as a chain of completion
// handlers on the connection's event loop, driven by the caller's thread, so that one timer and
// the run's stop can end whichever step is under way by closing the socket under it.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/network_watch.h"
#include "tunnel/https_constants.h"
#include "tunnel/https_proxy.h"
#include "tunnel/https_url.h"
#include "tunnel/limits.h"
#include "tunnel/websocket_stream.h"

namespace halvane {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kOpenFailed = "HTTPS 隧道建立失败：";
constexpr const char* kNotReady = "HTTPS 隧道未就绪：";

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool isIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> buf;
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// A header value with a line break would let the value write headers of its own.
bool unsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "user:password" from a URL's user information, each part decoded on its own (an escaped ":"
// belongs to the name).
std::string basicCredentials(std::string_view userInfo) {
  auto colon = userInfo.find(':');
  std::string out = percentDecode(userInfo.substr(0, colon)) + ":";
  if (colon != std::string_view::npos) out += percentDecode(userInfo.substr(colon + 1));
  return out;
}

void setKeepAlive(tcp::socket& s) {
  beast::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  // Interactive SSH through TLS and WebSocket framing: Nagle's delay would stack on each keystroke.
  s.set_option(tcp::no_delay(true), ignored);
  int idle = static_cast<int>(kWebSocketKeepAliveIdle.count());
#ifdef TCP_KEEPIDLE
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
#endif
  // Best effort: without it a dead path is still found by the keepalive, only later.
  (void)setTcpUserTimeout(s.native_handle(), kTcpUserTimeout);
}

class Opening {
 public:
  Opening(websocketNetConn::Impl& d, TunnelURL url, std::optional<HTTPProxy> proxy, const savedState& state)
      : d_(d),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        deviceID_(state.DeviceID),
        token_(state.ManagementToken),
        timer_(d.ioc) {}

  ~Opening() {
    std::lock_guard lock(lookup_->mu);
    lookup_->abandoned = true;
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  Status run(const RunContext& ctx) {
    if (ctx.stopped()) return Error::wrap(kOpenFailed, ctx.error());
    limit(kWebSocketOpenTimeout);
    {
      std::stop_callback onStop(ctx.token(),
                                [this] { asio::post(d_.ioc, [this] { abort(cancelledError()); }); });
      resolve();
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
  void limit(std::chrono::seconds d) {
    timer_.expires_after(d);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) abort(Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
    });
  }

  void abort(Error reason) {
    if (finished_) return;
    if (!abortReason_) abortReason_ = std::move(reason);
    beast::error_code ignored;
    beast::get_lowest_layer(d_.ws).close(ignored);
    // Nothing on the event loop waits for the lookup thread: end here, without it.
    if (lookupWork_) {
      lookupWork_.reset();
      failOpening(cause(lookupStep_, {}));
    }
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
      beast::get_lowest_layer(d_.ws).close(ignored);
    }
  }

  void failOpening(Error cause) { finish(Error::wrap(kOpenFailed, std::move(cause))); }

  // "proxyconnect tcp: " before everything that happens on the way to the proxy.
  std::string viaProxy(std::string step) const { return proxy_ ? "proxyconnect tcp: " + step : step; }

  // The name lookup runs on a thread of its own, detached: getaddrinfo() cannot be interrupted,
  // and a resolver owned by the event loop would make its destruction wait for a lookup that a
  // broken network can hold for many seconds, past the time limit and past the run's stop. A
  // lookup nobody waits for any more finishes on its own and is dropped.
  void resolve() {
    const std::string host = proxy_ ? proxy_->host : url_.host;
    const std::uint16_t port = proxy_ ? proxy_->port : url_.portOr443();
    const std::string step = viaProxy("dial tcp: lookup " + host + ": ");
    const std::string address = bracketHost(host) + ":" + std::to_string(port);
    lookupStep_ = step;
    lookupWork_.emplace(d_.ioc.get_executor());
    std::thread([lookup = lookup_, executor = d_.ioc.get_executor(), host, port, step, address, this] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      std::shared_ptr<addrinfo> list(found, [](addrinfo* a) {
        if (a) ::freeaddrinfo(a);
      });
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) return;
      // Posted while the opening still exists (it marks the lookup abandoned before it goes);
      // run later, the handler looks again, and holds the lock so the opening cannot go meanwhile.
      asio::post(executor, [lookup, rc, list, step, address, this] {
        std::lock_guard lock(lookup->mu);
        if (lookup->abandoned) return;
        if (finished_) return;  // the limit or the stop ended the opening first
        lookupWork_.reset();
        if (rc != 0) return failOpening(Error(step + ::gai_strerror(rc)));
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
          if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            tcp::endpoint e;
            std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
            e.resize(a->ai_addrlen);
            endpoints.push_back(e);
          }
        }
        if (endpoints.empty()) return failOpening(Error(step + "no addresses"));
        connect(std::move(endpoints), address);
      });
    }).detach();
  }

  void connect(std::vector<tcp::endpoint> endpoints, std::string address) {
    endpoints_ = std::move(endpoints);
    asio::async_connect(beast::get_lowest_layer(d_.ws), endpoints_,
                        [this, address](beast::error_code ec, const tcp::endpoint&) {
                          if (ec || abortReason_)
                            return failOpening(cause(viaProxy("dial tcp " + address + ": "), ec));
                          setKeepAlive(beast::get_lowest_layer(d_.ws));
                          if (proxy_) return proxyConnect();
                          tlsHandshake();
                        });
  }

  void proxyConnect() {
    const std::string target = bracketHost(url_.host) + ":" + std::to_string(url_.portOr443());
    connectRequest_.method(http::verb::connect);
    connectRequest_.target(target);
    connectRequest_.version(11);
    connectRequest_.set(http::field::host, target);
    if (proxy_->user) {
      connectRequest_.set(http::field::proxy_authorization,
                          "Basic " + base64(*proxy_->user + ":" + proxy_->password));
    }
    http::async_write(beast::get_lowest_layer(d_.ws), connectRequest_,
                      [this](beast::error_code ec, std::size_t) {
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
        beast::get_lowest_layer(d_.ws), proxyBuffer_, *proxyAnswer_,
        [this](beast::error_code ec, std::size_t) {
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
    SSL* ssl = d_.ws.next_layer().native_handle();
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
    d_.ws.next_layer().async_handshake([this, ssl](beast::error_code ec) {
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
    websocket::permessage_deflate noCompression;
    noCompression.client_enable = false;
    noCompression.server_enable = false;
    d_.ws.set_option(noCompression);
    // Our own timers bound the opening; afterwards only the session's keep-alive watches the link.
    d_.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                     websocket::stream_base::none(), false});
    d_.ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::user_agent, kWebSocketUserAgent);
      req.set(kDeviceHeader, deviceID_);
      req.set(kTokenHeader, token_);
      if (url_.userInfo)
        req.set(http::field::authorization, "Basic " + base64(basicCredentials(*url_.userInfo)));
    }));
    // The SSH stream has no natural message size; a limit would only cut a large message.
    d_.ws.read_message_max(0);
    d_.ws.auto_fragment(false);
    d_.ws.write_buffer_bytes(kWebSocketWriteBufferBytes);
    d_.ws.binary(true);

    response_.result(0u);  // no status until an answer arrives
    d_.ws.async_handshake(response_, url_.authority(), url_.path, [this](beast::error_code ec) {
      if (!ec && !abortReason_) return awaitReady();
      if (response_.result_int() == 0 || abortReason_) return failOpening(cause("websocket: ", ec));
      const int status = response_.result_int();
      std::string_view body = response_.body();
      body = trimSpace(body.substr(0, kRefusalBodyLimitBytes));
      if (!body.empty()) return finish(Error(format("HTTPS 隧道建立失败（HTTP %d）：%s", status, body)));
      finish(Error::wrap(format("HTTPS 隧道建立失败（HTTP %d）：", status), cause("websocket: ", ec)));
    });
  }

  void awaitReady() {
    timer_.cancel();
    limit(kWebSocketReadyTimeout);
    readReady();
  }

  void readReady() {
    d_.ws.async_read_some(asio::buffer(ready_.data() + readyLength_, ready_.size() - readyLength_),
                          [this](beast::error_code ec, std::size_t n) {
                            if (ec || abortReason_) return finish(Error::wrap(kNotReady, cause("", ec)));
                            readyLength_ += n;
                            if (!d_.ws.is_message_done() && readyLength_ < ready_.size()) return readReady();
                            std::string_view word(ready_.data(), readyLength_);
                            if (d_.ws.got_text() && d_.ws.is_message_done() && word == kReadyMessage)
                              return finish(Status());
                            finish(Error("HTTPS 隧道返回了意外的握手响应"));
                          });
  }

  websocketNetConn::Impl& d_;
  const TunnelURL url_;
  const std::optional<HTTPProxy> proxy_;
  const std::string deviceID_;
  const std::string token_;
  asio::steady_timer timer_;

  struct Lookup {
    std::mutex mu;
    bool abandoned = false;
  };
  std::shared_ptr<Lookup> lookup_ = std::make_shared<Lookup>();
  // Keeps the event loop running while the lookup thread works; dropped by an abort.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lookupWork_;
  std::string lookupStep_;
  std::vector<tcp::endpoint> endpoints_;

  http::request<http::empty_body> connectRequest_;
  std::optional<http::response_parser<http::empty_body>> proxyAnswer_;
  beast::flat_buffer proxyBuffer_;
  websocket::response_type response_;
  std::array<char, kReadyMessageLimitBytes> ready_{};
  std::size_t readyLength_ = 0;

  std::optional<Error> abortReason_;
  bool finished_ = false;
  Status outcome_;
};

Result<std::unique_ptr<websocketNetConn>> open(const RunContext& ctx, const runtimeConfig& cfg) {
  const savedState& state = cfg.State;
  if (state.DeviceID.empty() || state.ManagementToken.empty())
    return Error("缺少 HTTPS 隧道设备授权，请重新配对");
  auto url = tunnelURLFromAPI(state.APIURL);
  if (!url) return url.error();
  if (unsafeHeaderValue(state.DeviceID) || unsafeHeaderValue(state.ManagementToken))
    return Error::wrap(kOpenFailed, Error("invalid header field value in the device's credentials"));

  auto proxy = httpsProxyFor(url->host, url->portOr443());
  if (!proxy) return Error::wrap(kOpenFailed, proxy.error());

  auto impl = std::make_unique<websocketNetConn::Impl>();
  SSL_CTX* tls = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // OpenSSL's default locations, or SSL_CERT_FILE / SSL_CERT_DIR when set. A failure here leaves
  // no roots, and the handshake then reports the unverifiable certificate.
  SSL_CTX_set_default_verify_paths(tls);

  {
    Opening opening(*impl, std::move(*url), std::move(*proxy), state);
    if (auto s = opening.run(ctx); !s) return s.error();
  }
  return std::make_unique<websocketNetConn>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<websocketNetConn>> openConnectorWebSocket(const RunContext& ctx,
                                                                 const runtimeConfig& cfg) {
  // Asio and Beast report a few failures (memory, a broken TLS library) only by throwing.
  try {
    return open(ctx, cfg);
  } catch (const std::exception& e) {
    return Error::wrap(kOpenFailed, Error(e.what()));
  }
}

}  // namespace halvane
