#include "gateway/server/discovery_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "gateway/protocol/constants.h"
#include "gateway/protocol/discovery_message.h"
#include "gateway/protocol/discovery_socket.h"
#include "gateway/protocol/proof.h"
#include "gateway/server/server_limits.h"

namespace halvane::gateway {

Result<gatewayDiscoveryResponder> gatewayDiscoveryResponder::open(std::string_view normalizedCode,
                                                                  const runtimeConfig& cfg) {
  auto sock = openUDP(kDiscoveryPort);
  if (!sock) return Error::wrap("网关发现端口启动失败：", sock.error());
  return gatewayDiscoveryResponder(std::move(*sock), std::string(normalizedCode), cfg.State.DeviceID,
                                   cfg.State.DeviceName);
}

gatewayDiscoveryResponder::gatewayDiscoveryResponder(UniqueFd sock, std::string code, std::string deviceID,
                                                     std::string name)
    : sock_(std::move(sock)),
      code_(std::move(code)),
      deviceID_(std::move(deviceID)),
      name_(std::move(name)),
      answered_(kDiscoveryReplayNonces, kDiscoveryReplayMemory),
      rate_(kDiscoveryAnswersPerSecond, kDiscoveryAnswerBurst),
      failures_(kProofFailureAddresses) {}

void gatewayDiscoveryResponder::answer(std::string_view datagram, const sockaddr_in& from) {
  auto request = decodeDiscoveryRequest(datagram);
  if (!request || request->Magic != kMagic || request->Nonce.empty()) return;
  // An answer tells the sender its guess of the code was right, so wrong guesses slow down
  // and then lock out their address. A datagram's sender address can be forged, so a peer
  // can lock another address out of discovery (never out of the relays, which count apart);
  // that address can still type the gateway's address.
  const std::uint32_t address = ntohl(from.sin_addr.s_addr);
  if (failures_.refused(address)) return;
  // Unproven requests get no answer at all: a peer without the code learns nothing, and a
  // forged sender address cannot turn the gateway into a reflector.
  if (!proofsEqual(request->Proof, gatewayProof(code_, requestProofMessage(request->Nonce)))) {
    return failures_.failed(address);
  }
  // A proven request can still be a recording, sent again under a forged address: each
  // nonce is answered once, and all answers together within the rate.
  if (!answered_.firstUse(request->Nonce)) return;
  // Only a fresh request forgives: a recorded one, sent between guesses, must not.
  failures_.proven(address);
  if (!rate_.take()) return;
  discoveryResponse response;
  response.APIPort = kDefaultAPIPort;
  response.DeviceID = deviceID_;
  response.Magic = std::string(kMagic);
  response.Name = name_;
  response.Nonce = request->Nonce;
  response.Proof = gatewayProof(code_, responseProofMessage(request->Nonce, deviceID_));
  response.TunnelPort = kDefaultTunnelPort;
  sendTo(sock_.get(), encodeDiscoveryResponse(response), from);
}

Status gatewayDiscoveryResponder::serve(const RunContext& ctx) {
  std::array<char, kDatagramBufferBytes> buf;
  while (!ctx.stopped()) {
    if (ctx.wait(sock_.get(), POLLIN, kNoDeadline) == WaitResult::kStopped) break;
    // Drain what has arrived, then wait again; a failed receive (an ICMP error, say) is
    // only retried.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) break;
      if (fromLen == sizeof from && from.sin_family == AF_INET) {
        answer(std::string_view(buf.data(), static_cast<std::size_t>(n)), from);
      }
      if (ctx.stopped()) break;
    }
  }
  sock_.reset();
  return ctx.error();
}

Status runGatewayDiscovery(const RunContext& ctx, std::string_view normalizedCode, const runtimeConfig& cfg) {
  auto responder = gatewayDiscoveryResponder::open(normalizedCode, cfg);
  if (!responder) return responder.error();
  return responder->serve(ctx);
}

}  // namespace halvane::gateway
