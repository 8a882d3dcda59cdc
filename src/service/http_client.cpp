#include "service/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/text.h"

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

// "POST" -> "Post", as the error names the operation: Post "https://…/redeem": …
std::string operationName(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + toLowerASCII(method.substr(1));
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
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
  t.caFile = envValue(X509_get_default_cert_file_env());
  if (t.caFile.empty()) t.caFile = X509_get_default_cert_file();
  if (::access(t.caFile.c_str(), R_OK) != 0) t.caFile.clear();
  // A colon-separated list, as OpenSSL reads it; directories are searched lazily, so a missing
  // one costs nothing.
  t.caDir = envValue(X509_get_default_cert_dir_env());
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

// Tells a failure after the final reply's headers (a body that could not be read) from a
// failure to get a reply at all. A followed redirect's headers do not count as the reply.
struct HeaderWatch {
  long status = 0;
  bool sawLocation = false;
  bool finalHeadersDone = false;
};

size_t watchHeader(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<HeaderWatch*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    w->finalHeadersDone = false;
    w->sawLocation = false;
    auto sp = line.find(' ');
    w->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (toLowerASCII(line.substr(0, 9)) == "location:") {
    w->sawLocation = true;
  } else if (trimSpace(line).empty()) {
    bool informational = w->status >= 100 && w->status < 200;
    bool followed = w->sawLocation && (w->status == 301 || w->status == 302 || w->status == 303 ||
                                       w->status == 307 || w->status == 308);
    w->finalHeadersDone = !informational && !followed;
  }
  return size * count;
}

Error curlError(CURLcode rc, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error(text, std::make_error_code(std::errc::timed_out));
  return Error(text);
}

class CurlTransport final : public RoundTripper {
 public:
  Result<HttpResponse> roundTrip(const HttpRequest& req) override {
    if (auto st = initCurlOnce(); !st) return st.error();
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
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Signals cannot serve as the resolver's time limit in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(kDialTimeout / std::chrono::milliseconds(1)));
    if (req.timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kTcpKeepAlivePeriod.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kTcpKeepAlivePeriod.count()));
    // CURLOPT_PROXY stays unset, so libcurl takes the proxy and its exceptions from the
    // environment for each URL.
    curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.empty() ? nullptr : trust.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, trust.caDir.empty() ? nullptr : trust.caDir.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A proxy's CONNECT reply is not the service's reply; keep it away from the header watch.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST" && req.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watchHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    HttpResponse resp;
    resp.status = status;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.capped)) {
      resp.body = std::move(sink.body);
      return resp;
    }
    if (watch.finalHeadersDone && status > 0) {
      resp.body = std::move(sink.body);
      resp.bodyError = curlError(rc, errbuf);
      return resp;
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
