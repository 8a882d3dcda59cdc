#include "service/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "core/proxy_env.h"
#include "core/text.h"
#include "platform/os.h"

namespace halvane {
namespace {

// curl_global_init is not thread-safe and must run before the first handle.
Status initCurlOnce() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error(std::string("curl: ") + curl_easy_strerror(rc));
  return {};
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One transfer driven by a multi handle of its own, so that its waits can watch the run's
// wake-up descriptor beside curl's sockets: a stop ends the exchange within one poll, where
// curl_easy_perform would only notice at the time limit. The easy handle is detached again
// before the multi handle goes.
class Transfer {
 public:
  explicit Transfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    added_ = multi_ && curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // curl's outcome of the transfer, or the run's cancellation error.
  Result<CURLcode> run(const RunContext* cancel) {
    if (!added_) return Error("curl: cannot start a transfer");
    for (;;) {
      if (cancel && cancel->stopped()) return cancel->error();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return Error(std::string("curl: ") + curl_multi_strerror(mc));
      if (running == 0) break;
      curl_waitfd stop{cancel ? cancel->wakeFd() : -1, CURL_WAIT_POLLIN, 0};
      // curl shortens the wait to its own next timer (time limits, resolver checks).
      mc = curl_multi_poll(multi_, cancel ? &stop : nullptr, cancel ? 1u : 0u,
                           static_cast<int>(kTransferPollSlice.count()), nullptr);
      if (mc != CURLM_OK) return Error(std::string("curl: ") + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
    }
    return Error("curl: the transfer ended without an outcome");
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

// "POST" -> "Post", as the error names the operation: Post "https://…/redeem": …
std::string operationName(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + toLowerASCII(method.substr(1));
}

// libcurl does not read SSL_CERT_FILE or SSL_CERT_DIR; OpenSSL's default store does, each
// replacing only its own default. A file that cannot be read is skipped, as OpenSSL skips it,
// instead of failing every connection.
struct TrustLocations {
  std::string caFile;
  std::string caDir;
};
TrustLocations trustLocations() {
  TrustLocations t;
  t.caFile = environmentValue(X509_get_default_cert_file_env());
  if (t.caFile.empty()) t.caFile = X509_get_default_cert_file();
  if (::access(t.caFile.c_str(), R_OK) != 0) t.caFile.clear();
  // A colon-separated list, as OpenSSL reads it; directories are searched lazily, so a missing
  // one costs nothing.
  t.caDir = environmentValue(X509_get_default_cert_dir_env());
  if (t.caDir.empty()) t.caDir = X509_get_default_cert_dir();
  return t;
}

// The reply body, kept up to the cap; the transfer is cut when more arrives.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool capped = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * count;
  size_t room = sink->limit - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // aborts the transfer: the rest of the body is never read
  }
  sink->body.append(data, len);
  return len;
}

// Tells a failure after the reply's headers (a body that could not be read) from a failure to
// get a reply at all. curl follows nothing itself, so the last header block is the reply's.
struct HeaderWatch {
  long status = 0;
  bool headersDone = false;
};

size_t watchHeader(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<HeaderWatch*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    w->headersDone = false;
    auto sp = line.find(' ');
    w->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (trimSpace(line).empty()) {
    w->headersDone = !(w->status >= 100 && w->status < 200);
  }
  return size * count;
}

Error curlError(CURLcode rc, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return timeoutError(std::move(text));
  return Error(text);
}

bool isFollowableRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL's scheme, host and port (the scheme's default when none is written), in lower case;
// nothing when the URL cannot be read.
struct Origin {
  std::string scheme;
  std::string host;  // an IPv6 literal in brackets
  std::string port;
};
std::optional<Origin> originOf(const std::string& url) {
  if (!initCurlOnce() || hasNul(url)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK) out = text;
    curl_free(text);
    return out;
  };
  Origin o{toLowerASCII(part(CURLUPART_SCHEME, 0)), toLowerASCII(part(CURLUPART_HOST, 0)),
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme.empty() || o.host.empty() || o.port.empty()) return std::nullopt;
  return o;
}

// The environment's proxy for url, or empty for none.
std::string environmentProxyFor(const std::string& url) {
  auto o = originOf(url);
  if (!o) return {};
  unsigned port = 0;
  auto [end, ec] = std::from_chars(o->port.data(), o->port.data() + o->port.size(), port);
  if (ec != std::errc() || end != o->port.data() + o->port.size() || port > 65535) return {};
  auto proxy = proxyFromEnvironment(o->scheme, o->host, static_cast<std::uint16_t>(port), environmentValue);
  return proxy ? proxy->value : std::string();
}

// One request and its reply, nothing followed.
struct Exchange {
  HttpResponse response;
  std::string location;  // the absolute target of a redirect, else empty
};

class CurlTransport final : public RoundTripper {
 public:
  // Redirects are followed here rather than by curl, which has no way to veto a target: every
  // request of the service's API carries the one-time code or the management token in its
  // body, so a redirect is followed only within the request's own origin (scheme, host and
  // port, so https never turns into http), up to kMaxRedirects times, and any other one fails
  // before a byte goes to its target. 301 and 302 keep the method and the body, as 307 and
  // 308 do: the API's POST turned into a GET, as browsers and curl do by default, would only
  // fetch an unrelated page. 303 asks for its answer with a GET, without the body.
  Result<HttpResponse> roundTrip(const HttpRequest& req) override {
    if (auto st = initCurlOnce(); !st) return st.error();
    using Clock = std::chrono::steady_clock;
    const bool limited = req.timeout.count() > 0;
    const Clock::time_point deadline = Clock::now() + req.timeout;
    const std::string origin = urlOrigin(req.url);

    std::string method = req.method;
    std::string url = req.url;
    std::string body = req.body;
    for (long followed = 0;; ++followed) {
      std::chrono::milliseconds left{0};
      if (limited) {
        left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          return timeoutError(format("%s \"%s\": Operation timed out after %d milliseconds",
                                     operationName(req.method), req.url,
                                     static_cast<long long>(req.timeout.count())));
        }
      }
      auto hop = exchange(req, method, url, body, left);
      if (!hop) return hop.error();
      if (!req.followRedirects || hop->location.empty() || !isFollowableRedirect(hop->response.status))
        return std::move(hop->response);

      std::string target = urlOrigin(hop->location);
      if (origin.empty() || target != origin) {
        return Error(format("服务器把请求重定向到另一地址（%s），为保护配对码和设备凭据，连接器不会跟随",
                            target.empty() ? std::string("无法识别的地址") : target));
      }
      if (followed >= kMaxRedirects) {
        return Error(format("%s \"%s\": stopped after %d redirects", operationName(req.method), req.url,
                            static_cast<long long>(kMaxRedirects)));
      }
      if (hop->response.status == 303) {
        method = "GET";
        body.clear();
      }
      url = std::move(hop->location);
    }
  }

 private:
  static Result<Exchange> exchange(const HttpRequest& req, const std::string& method, const std::string& url,
                                   const std::string& body, std::chrono::milliseconds timeout) {
    // A fresh handle with no shared cache: nothing of an earlier request (connection, TLS
    // session, DNS entry) carries over into this one.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error("curl: cannot create a request handle");
    CURL* c = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : req.headers) {
      headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!headers) return Error("curl: out of memory");

    char errbuf[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.limit = req.maxReplyBytes;
    HeaderWatch watch;
    TrustLocations trust = trustLocations();

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals cannot serve as the resolver's time limit in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(kDialTimeout / std::chrono::milliseconds(1)));
    if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kTcpKeepAlivePeriod.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kTcpKeepAlivePeriod.count()));
    // The proxy is chosen here, by the rule the tunnel's WebSocket follows too; an empty
    // CURLOPT_PROXY keeps libcurl from reading the environment again by its own exceptions.
    std::string proxy = req.useEnvironmentProxy ? environmentProxyFor(url) : std::string();
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.empty() ? nullptr : trust.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, trust.caDir.empty() ? nullptr : trust.caDir.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's CONNECT reply is not the service's reply; keep it away from the header watch.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST" && method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watchHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);

    auto outcome = Transfer(c).run(req.cancel);
    if (!outcome) return outcome.error();
    CURLcode rc = *outcome;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    Exchange out;
    out.response.status = status;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.capped)) {
      out.response.body = std::move(sink.body);
      // curl resolves the Location header against the request's URL even when it follows
      // nothing.
      char* location = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        out.location = location;
      return out;
    }
    if (watch.headersDone && status > 0) {
      out.response.body = std::move(sink.body);
      out.response.bodyError = curlError(rc, errbuf);
      return out;
    }
    Error cause = curlError(rc, errbuf);
    return Error(format("%s \"%s\": %s", operationName(req.method), req.url, cause.message()), cause.code());
  }
};

// Stands in for the sealed gateway transport until the gateway subsystem registers it: a
// device paired through a phone must not quietly fall back to a direct connection.
class NoGatewayTransport final : public RoundTripper {
 public:
  Result<HttpResponse> roundTrip(const HttpRequest&) override {
    return Error("此版本尚不支持经手机网关访问 Halvane");
  }
};

std::mutex factoryMutex;
GatewayTransportFactory gatewayFactory;

}  // namespace

std::string urlOrigin(const std::string& url) {
  auto o = originOf(url);
  if (!o) return {};
  return o->scheme + "://" + o->host + ":" + o->port;
}

Result<HttpRequest> newJSONRequest(const std::string& method, const std::string& url, std::string body) {
  if (auto st = initCurlOnce(); !st) return st.error();
  // curl reads a C string: after a NUL it would send the request to a shorter URL.
  if (hasNul(url)) return Error("parse URL: it contains a NUL byte");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error("curl: out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(format("parse \"%s\": %s", url, curl_url_strerror(rc)));
  char* scheme = nullptr;
  bool web = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string s = scheme;
    web = s == "http" || s == "https";
    curl_free(scheme);
  }
  if (!web) return Error(format("parse \"%s\": unsupported protocol scheme", url));

  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

std::unique_ptr<RoundTripper> connectorHTTPTransport() {
  return std::make_unique<CurlTransport>();
}

HttpClient connectorHTTPClient(const std::optional<relayConfig>& relay, std::chrono::milliseconds timeout) {
  if (!relay) return HttpClient(connectorHTTPTransport(), timeout);
  std::lock_guard lock(factoryMutex);
  if (gatewayFactory) return HttpClient(gatewayFactory(*relay), timeout);
  return HttpClient(std::make_unique<NoGatewayTransport>(), timeout);
}

void setGatewayTransportFactory(GatewayTransportFactory factory) {
  std::lock_guard lock(factoryMutex);
  gatewayFactory = std::move(factory);
}

}  // namespace halvane
