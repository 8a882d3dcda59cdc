/*
 * Searches for a gateway by sending one datagram to a broadcast and a multicast address, then
 * reading answers on the same socket until one proves it knows the pairing code. The random nonce
 * ties the two halves together: it goes out in the request, and an answer must both echo it and
 * carry a proof computed over it. The accepted answer is turned into a relayConfig, while a wait
 * that times out or is stopped ends the search with an error.
 */
#include "gateway/client/discovery_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/format.h"
#include "core/encoding.h"
#include "core/run_context.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/discovery_message.h"
#include "gateway/protocol/discovery_socket.h"
#include "gateway/protocol/proof.h"

namespace halvane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNotFound = "没有发现手机网关，请确认手机与电脑在同一 Wi\u2011Fi，且手机网关已开启";

}  // namespace

Result<relayConfig> discoverPhoneGateway(std::string_view typedCode, Clock::time_point deadline,
                                         const RunContext* stop) {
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
      encodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const std::string request =
      encodeDiscoveryRequest({std::string(kMagic), nonce, gatewayProof(code, requestProofMessage(nonce))});

  // Sent once to each; a LAN that drops the first finds the gateway through the second.
  sendTo(fd, request, ipv4(kDiscoveryBroadcastAddress, kDiscoveryPort));
  sendTo(fd, request, ipv4(kDiscoveryMulticastAddress, kDiscoveryPort));

  // Fixed once before the loop, so stray datagrams cannot stretch the search: with a 3-second
  // window and a deadline 1 second away, it ends after 1 second however much arrives.
  const Clock::time_point until = std::min(Clock::now() + kDiscoveryWindow, deadline);
  std::array<char, kDatagramBufferBytes> buf;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const WaitResult w = waitFor({&p, 1}, until, stop);
    if (w == WaitResult::kStopped) return cancelledError();
    if (w == WaitResult::kTimedOut) return Error(kNotFound);

    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // A longer datagram is cut to the buffer and then fails to decode.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // Readiness is only a hint: a datagram with a bad checksum can be dropped after the wait
      // reports it, so an empty read goes back to waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error(kNotFound);
    }
    auto answer = decodeDiscoveryResponse(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!answer || answer->Magic != kMagic || answer->Nonce != nonce) continue;
    // The proof covers the answer's own DeviceID as well as the nonce, so it is recomputed for
    // each answer. A mismatch skips that answer and leaves the search running.
    if (!proofsEqual(answer->Proof, gatewayProof(code, responseProofMessage(nonce, answer->DeviceID))))
      continue;

    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    relayConfig relay;
    relay.Host = host;
    relay.APIPort = answer->APIPort;
    relay.TunnelPort = answer->TunnelPort;
    relay.Code = code;
    relay.Name = answer->Name;
    return relay;
  }
}

}  // namespace halvane::gateway
