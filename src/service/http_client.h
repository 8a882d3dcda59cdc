#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/run_context.h"
#include "core/state.h"
#include "service/api.h"

namespace halvane {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by the client: the whole exchange ends after this long (zero: no limit).
  std::chrono::milliseconds timeout{0};
  // At most this many bytes of the reply body are kept; the rest is never read.
  std::size_t maxReplyBytes = kReplyBodyLimitBytes;
  // The run whose end abandons the exchange at once, in whatever step it is (name lookup,
  // connect, TLS, waiting for the reply), with the run's cancellation error. None: only the
  // time limit ends it. Must outlive the exchange.
  const RunContext* cancel = nullptr;
  // The LAN gateway's own requests go straight to the gateway and take its answer as it is:
  // a redirect or a proxy would send the sealed request somewhere else than the peer that
  // was found on the LAN.
  bool followRedirects = true;
  bool useEnvironmentProxy = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most the request's maxReplyBytes
  // A reply whose status and headers arrived but whose body could not be read whole (the time
  // limit ran out in the middle, the connection broke). body holds what did arrive.
  Status bodyError;
};

// The replaceable round-trip stage: the direct HTTPS transport now, the sealed LAN-gateway
// transport for a device paired through a phone. An error means no reply at all.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<HttpResponse> roundTrip(const HttpRequest& request) = 0;
};

// A request with a JSON body and "Content-Type: application/json". An unusable URL fails here,
// before anything is sent.
Result<HttpRequest> newJSONRequest(const std::string& method, const std::string& url, std::string body);

// scheme://host:port of an absolute URL as curl reads it, scheme and host in lower case and
// the scheme's default port filled in; empty when it has none of them. The direct transport
// follows a redirect only to a URL of the request's own origin.
std::string urlOrigin(const std::string& url);

// The direct transport: proxies from the environment (https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY),
// the system's trusted roots with SSL_CERT_FILE and SSL_CERT_DIR honoured as OpenSSL honours them,
// a 30-second connect limit, 30-second TCP keep-alive. Each request gets a connection of its own.
std::unique_ptr<RoundTripper> connectorHTTPTransport();

// A transport plus the overall time limit that it puts on every request it sends.
class HttpClient {
 public:
  HttpClient(std::unique_ptr<RoundTripper> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  Result<HttpResponse> send(HttpRequest request) const {
    request.timeout = timeout_;
    return transport_->roundTrip(request);
  }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::milliseconds timeout_;
};

// The client of pairing and the management requests: direct when relay is empty, otherwise
// every request goes through the device's LAN gateway, so callers never look at the relay.
HttpClient connectorHTTPClient(const std::optional<relayConfig>& relay, std::chrono::milliseconds timeout);

// The gateway subsystem lives above this one, so it plugs its sealed transport in at start-up
// instead of being called from here. Without it, a relayed request fails honestly.
using GatewayTransportFactory = std::function<std::unique_ptr<RoundTripper>(const relayConfig&)>;
void setGatewayTransportFactory(GatewayTransportFactory factory);

}  // namespace halvane
