#include "gateway/client/transport.h"

#include <curl/curl.h>

#include <mutex>

#include "base/format.h"
#include "core/host_port.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/envelope.h"
#include "gateway/protocol/replay_guard.h"
#include "gateway/protocol/rpc.h"

namespace halvane::gateway {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// The request URL's path, percent-escapes decoded, as the operation table compares it.
Result<std::string> requestPath(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Error("curl: out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error(format("parse \"%s\": %s", url, curl_url_strerror(rc)));
  }
  return urlPart(parsed.get(), CURLUPART_PATH, CURLU_URLDECODE);
}

// http://HOST:PORT/rpc built part by part, so a host from a saved file that holds "/", "@"
// or "#" cannot turn the URL into one that names another peer.
Result<std::string> rpcURL(const relayConfig& relay) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("curl: out of memory");
  std::string host = bracketHost(relay.Host);
  std::string port = std::to_string(relay.APIPort);
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/rpc", 0) != CURLUE_OK) {
    return Error(format("parse \"http://%s:%s/rpc\": invalid host or port", host, port));
  }
  return urlPart(url.get(), CURLUPART_URL, 0);
}

// The nonces of every envelope this process has sealed or opened. A sealed answer names
// nothing of the request it answers, so without this a peer that recorded one could hand
// it back for any later call (an old "authorization gone" that makes the device be
// forgotten), or return the request itself, which opens with the same key.
std::mutex usedNoncesMutex;
bool firstUseOfNonce(const std::string& nonce) {
  static ReplayGuard used(kUsedNoncesRemembered, kUsedNonceMemory);
  std::lock_guard lock(usedNoncesMutex);
  return used.firstUse(nonce);
}

}  // namespace

Result<HttpResponse> gatewayTransport::roundTrip(const HttpRequest& request) {
  std::string_view body = request.body;
  if (body.size() > kRPCRequestBodyLimitBytes) body = body.substr(0, kRPCRequestBodyLimitBytes);

  auto path = requestPath(request.url);
  if (!path) return path.error();
  std::string opPath = relayedPath(*path);
  if (!isRelayedOperation(request.method, opPath)) return Error("手机网关拒绝了不受支持的请求");

  // A body cut at the limit is no longer JSON and fails here, before anything is sent.
  auto rpcBody = bodyFromBytes(body);
  if (!rpcBody) return rpcBody.error();
  auto sealed =
      sealGatewayText(relay_.Code, encodeRPCRequest(gatewayRPCRequest{request.method, opPath, *rpcBody}));
  if (!sealed) return sealed.error();
  (void)firstUseOfNonce(sealed->Nonce);

  auto url = rpcURL(relay_);
  if (!url) return url.error();
  HttpRequest rpc;
  rpc.method = "POST";
  rpc.url = std::move(*url);
  rpc.headers.emplace_back("Content-Type", "application/json");
  rpc.body = encodeGatewayEnvelope(*sealed);
  rpc.timeout = request.timeout;
  rpc.maxReplyBytes = kRPCResponseBodyLimitBytes;
  rpc.followRedirects = false;
  rpc.useEnvironmentProxy = false;

  auto reply = connectorHTTPTransport()->roundTrip(rpc);
  if (!reply) return Error::wrap("无法连接手机网关：", reply.error());
  if (!reply->bodyError.ok()) return reply->bodyError.error();
  if (reply->status != 200) return Error(format("手机网关返回 HTTP %d", reply->status));

  auto envelope = decodeGatewayEnvelope(reply->body);
  if (!envelope) return Error("手机网关返回了无法识别的数据");
  auto opened = openGatewayText(relay_.Code, envelope->Nonce, envelope->Data);
  if (!opened) return opened.error();
  // Only after it opened: an envelope that does not cannot push a real nonce out.
  if (!firstUseOfNonce(envelope->Nonce)) return Error(kReplayedAnswer);
  auto answer = readRPCResponse(*opened);
  if (!answer) return answer.error();

  HttpResponse response;
  response.status = static_cast<long>(answer->Status);
  response.body = bodyBytes(answer->Body);
  return response;
}

void installGatewayTransport() {
  setGatewayTransportFactory([](const relayConfig& relay) -> std::unique_ptr<RoundTripper> {
    return std::make_unique<gatewayTransport>(relay);
  });
}

}  // namespace halvane::gateway
