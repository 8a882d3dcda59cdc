/*
 * Plays the gateway's side of the sealed protocol for one HTTP request at a time per connection.
 * The server's handler passes the request to relay, which opens it with the code, forwards the
 * call inside to the simulator and seals the result with the same code. Handlers run on the
 * server's threads while the test reads the records, so the mutex guards the recorded strings and
 * the counters are atomic.
 */
#include "fake_phone_gateway.h"

#include <unistd.h>

#include "gateway/protocol/envelope.h"
#include "gateway/protocol/rpc.h"

namespace halvane::test {

FakePhoneGateway::FakePhoneGateway(const ServiceSim& sim, std::string code)
    : sim_(sim), code_(std::move(code)), server_([this](int fd, const ReceivedRequest& req) {
        std::string answer = relay(req);
        return ::write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      }) {}

std::string FakePhoneGateway::relay(const ReceivedRequest& req) {
  auto reply = [](int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  {
    std::lock_guard lock(mutex_);
    lastRequest_ = req.body;
    // Replay is decided before anything is decoded, so even a malformed call gets the recorded
    // envelope, and lastAnswer_ stays unchanged.
    if (!replay_.empty()) {
      ++replayed_;
      return reply(200, replay_);
    }
  }
  auto env = gateway::decodeGatewayEnvelope(req.body);
  if (!env) return reply(400, "bad request\n");
  auto opened = gateway::openGatewayText(code_, env->Nonce, env->Data);
  if (!opened) return reply(401, "unauthorized\n");
  auto rpc = gateway::readRPCRequest(*opened);
  if (!rpc) return reply(400, "bad request\n");
  // Counted before the exchange, so a call that ends in 502 is included.
  ++relayed_;
  HttpReply upstream = httpExchange(rpc->Method, sim_.apiUrl() + rpc->Path, gateway::bodyBytes(rpc->Body),
                                    {"Content-Type: application/json"}, sim_.info().caFile);
  auto body = gateway::bodyFromBytes(upstream.body);
  // Only a missing reply or an unusable body becomes 502; a service's own 404 travels sealed
  // inside a 200.
  if (upstream.status == 0 || !body) return reply(502, "bad gateway\n");
  auto sealed = gateway::sealGatewayText(
      code_, gateway::encodeRPCResponse(gateway::gatewayRPCResponse{upstream.status, *body}));
  std::string answer = gateway::encodeGatewayEnvelope(*sealed);
  {
    std::lock_guard lock(mutex_);
    lastAnswer_ = answer;
  }
  return reply(200, answer);
}

std::string FakePhoneGateway::lastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

std::string FakePhoneGateway::lastAnswer() const {
  std::lock_guard lock(mutex_);
  return lastAnswer_;
}

void FakePhoneGateway::replay(std::string envelope) {
  std::lock_guard lock(mutex_);
  replay_ = std::move(envelope);
}

}  // namespace halvane::test
