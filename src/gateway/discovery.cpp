/*
 * Holds both ends of LAN discovery over IPv4 UDP. The searching end sends a request with a fresh
 * nonce and a proof derived from the code, then waits for an answer proven over the same nonce;
 * the responder owns a socket bound to the discovery port and replies to requests that pass its
 * checks. Both ends must work from the same normalised code and the same proof messages, or
 * neither accepts the other. A responder is opened first, then served until its run stops, which
 * closes its socket.
 */
#include "gateway/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/format.h"
#include "gateway/base64url.h"
#include "gateway/code.h"
#include "gateway/constants.h"
#include "gateway/discovery_message.h"
#include "gateway/proof.h"
#include "gateway/server_limits.h"

namespace halvane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotFound = "没有发现手机网关，请确认手机与电脑在同一 Wi\u2011Fi，且手机网关已开启";

// The port goes in network byte order: 32145 is 0x7D91 and must lie in memory as 7D 91, whatever
// the host's own order. The address is copied into a std::string because inet_pton needs a
// terminating NUL, which a string_view does not promise.
sockaddr_in ipv4(std::string_view address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr);
  return a;
}

// Port 0 lets the system pick a free port, which suits a search because answers return to the
// sender's port; the responder needs the fixed one. The socket is non-blocking, so a receive with
// nothing queued returns at once instead of hanging its loop.
Result<UniqueFd> openUDP(std::uint16_t port) {
  const std::string where = format("listen udp4 0.0.0.0:%d: ", static_cast<int>(port));
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::system(where + "socket", errno);
  sockaddr_in any = ipv4("0.0.0.0", port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::system(where + "bind", errno);
  }
  return fd;
}

// Best effort: the result is dropped, so a datagram that could not be sent looks to the searching
// end like one lost on the network.
void sendTo(int fd, std::string_view datagram, const sockaddr_in& to) {
  ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

}  // namespace

Status enableUDPBroadcast(int fd) {
  if (fd < 0) return Error::system("setsockopt", EINVAL);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return Error::system("setsockopt", errno);
  return {};
}

Result<relayConfig> discoverPhoneGateway(std::string_view typedCode, Clock::time_point deadline, int wakeFd) {
  const std::string code = normalizeGatewayCode(typedCode);
  if (code.size() < kMinCodeBytes) return Error("请先输入手机网关配对码");

  auto sock = openUDP(0);
  if (!sock) return sock.error();
  const int fd = sock->get();
  (void)enableUDPBroadcast(fd);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kDiscoverySendBufferBytes, sizeof kDiscoverySendBufferBytes);

  std::array<unsigned char, kDiscoveryNonceBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return Error("crypto/rand: the random source failed");
  const std::string nonce =
      base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const std::string request =
      encodeDiscoveryRequest({std::string(kMagic), nonce, gatewayProof(code, requestProofMessage(nonce))});

  // Sent once to each; a LAN that drops the first finds the gateway through the second.
  sendTo(fd, request, ipv4(kDiscoveryBroadcastAddress, kDiscoveryPort));
  sendTo(fd, request, ipv4(kDiscoveryMulticastAddress, kDiscoveryPort));

  // Fixed once, before the loop, so datagrams that are skipped do not extend the wait; the poll
  // timeout is worked out from it again on each pass.
  const Clock::time_point until = std::min(Clock::now() + kDiscoveryWindow, deadline);
  std::array<char, kDatagramBufferBytes> buf;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative wakeFd means the caller gave no way to cancel, so poll is told of one descriptor
    // and the second entry is never looked at.
    int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollTimeoutMs(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Error(kNotFound);
    // Checked before the socket is read, so a cancellation wins even when an answer has arrived in
    // the same poll.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return cancelledError();

    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // A longer datagram is cut to the buffer and then fails to decode.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error(kNotFound);
    }
    auto answer = decodeDiscoveryResponse(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!answer || answer->Magic != kMagic || answer->Nonce != nonce) continue;
    if (!proofsEqual(answer->Proof, gatewayProof(code, responseProofMessage(nonce, answer->DeviceID))))
      continue;

    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    relayConfig relay;
    // The host is the address the datagram came from; the answer itself supplies only the ports
    // and the name.
    relay.Host = host;
    relay.APIPort = answer->APIPort;
    relay.TunnelPort = answer->TunnelPort;
    relay.Code = code;
    relay.Name = answer->Name;
    return relay;
  }
}

Result<gatewayDiscoveryResponder> gatewayDiscoveryResponder::open(std::string_view normalizedCode,
                                                                  const runtimeConfig& cfg) {
  auto sock = openUDP(kDiscoveryPort);
  if (!sock) return Error::wrap("网关发现端口启动失败：", sock.error());
  // The responder keeps its own copies of the code, device id and name, so it does not depend on
  // cfg after this call, and later changes to cfg do not reach its answers.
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
      rate_(kDiscoveryAnswersPerSecond, kDiscoveryAnswerBurst) {}

void gatewayDiscoveryResponder::answer(std::string_view datagram, const sockaddr_in& from) {
  auto request = decodeDiscoveryRequest(datagram);
  if (!request || request->Magic != kMagic || request->Nonce.empty()) return;
  // Unproven requests get no answer at all: a peer without the code learns nothing, and a
  // forged sender address cannot turn the gateway into a reflector.
  if (!proofsEqual(request->Proof, gatewayProof(code_, requestProofMessage(request->Nonce)))) return;
  // A proven request can still be a recording, sent again under a forged address: each
  // nonce is answered once, and all answers together within the rate.
  if (!answered_.firstUse(request->Nonce)) return;
  // The order of the checks matters: only proven requests take up room among the remembered
  // nonces, and only first uses spend the rate. A request refused here has already used its nonce,
  // so sending the same datagram again gets no answer.
  if (!rate_.take()) return;
  discoveryResponse response;
  response.APIPort = kDefaultAPIPort;
  response.DeviceID = deviceID_;
  response.Magic = std::string(kMagic);
  response.Name = name_;
  response.Nonce = request->Nonce;
  // Built over the request's nonce and this device's id, the same two values discoverPhoneGateway
  // uses to recompute it; DeviceID above must therefore be the id proven here.
  response.Proof = gatewayProof(code_, responseProofMessage(request->Nonce, deviceID_));
  response.TunnelPort = kDefaultTunnelPort;
  sendTo(sock_.get(), encodeDiscoveryResponse(response), from);
}

// Runs until ctx stops and then returns the run's own error; socket errors do not end it. The poll
// has no timeout, so the wake descriptor is what gets an idle responder out of its wait.
Status gatewayDiscoveryResponder::serve(const RunContext& ctx) {
  std::array<char, kDatagramBufferBytes> buf;
  while (!ctx.stopped()) {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {ctx.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else can fail on two valid descriptors
    if (fds[1].revents & POLLIN) break;
    // Drain what has arrived, then wait again; a failed receive (an ICMP error, say) is
    // only retried.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Usually this means the queue is empty and it is time to poll again. Zero is not an end
      // here: for UDP it is an empty datagram, which goes on to answer like any other.
      if (n < 0) break;
      if (fromLen == sizeof from && from.sin_family == AF_INET) {
        answer(std::string_view(buf.data(), static_cast<std::size_t>(n)), from);
      }
      // Without this check, a steady stream of datagrams could keep the drain loop busy and hold
      // up the stop.
      if (ctx.stopped()) break;
    }
  }
  // Closing here frees the discovery port as soon as serving ends, without waiting for the
  // responder to be destroyed; to serve again, open a new one.
  sock_.reset();
  return ctx.error();
}

// Returns early only when the port cannot be opened; otherwise it blocks its caller for the whole
// run.
Status runGatewayDiscovery(const RunContext& ctx, std::string_view normalizedCode, const runtimeConfig& cfg) {
  auto responder = gatewayDiscoveryResponder::open(normalizedCode, cfg);
  if (!responder) return responder.error();
  return responder->serve(ctx);
}

}  // namespace halvane::gateway
