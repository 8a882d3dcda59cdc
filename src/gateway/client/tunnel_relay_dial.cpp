#include "gateway/client/tunnel_relay_dial.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/format.h"
#include "core/tcp_dial.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/relay_handshake.h"
#include "gateway/protocol/relay_limits.h"
#include "platform/sockets.h"

namespace halvane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

Error ioTimeout(const char* op) {
  return timeoutError(format("%s: i/o timeout", op));
}

// Waits until fd is ready for events, the deadline passes or the run stops.
Status waitReady(const RunContext& ctx, int fd, short events, Clock::time_point deadline, const char* op) {
  switch (ctx.wait(fd, events, deadline)) {
    case WaitResult::kStopped:
      return Error::wrap(format("%s: ", op), ctx.error());
    case WaitResult::kTimedOut:
      return ioTimeout(op);
    case WaitResult::kReady:
      break;
  }
  return {};
}

Status writeAll(const RunContext& ctx, int fd, std::span<const unsigned char> data,
                Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendNoSignal);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::system("write", errno);
    if (auto st = waitReady(ctx, fd, POLLOUT, deadline, "write"); !st) return st;
  }
  return {};
}

// Exactly data.size() bytes, never more: what follows the acknowledgement is the SSH
// stream, and it belongs to the handshake that runs next on the same descriptor.
Status readExactly(const RunContext& ctx, int fd, std::span<unsigned char> data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::recv(fd, data.data(), data.size(), 0);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Error("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::system("read", errno);
    if (auto st = waitReady(ctx, fd, POLLIN, deadline, "read"); !st) return st;
  }
  return {};
}

}  // namespace

Status tunnelRelayHandshake(const RunContext& ctx, int fd, const relayConfig& relay) {
  const auto deadline = Clock::now() + kRelayHandshakeTimeout;

  RelayNonce mine;
  if (::RAND_bytes(mine.data(), static_cast<int>(mine.size())) != 1)
    return Error("crypto/rand: no random bytes");
  if (auto st = writeAll(ctx, fd, mine, deadline); !st) return st.error();
  RelayNonce theirs;
  if (auto st = readExactly(ctx, fd, theirs, deadline); !st) return st.error();
  RelayProof proof = relayProof(gateway::gatewayKey(relay.Code), mine, theirs);
  if (auto st = writeAll(ctx, fd, proof, deadline); !st) return st.error();

  // The gateway says nothing but the acknowledgement: a wrong code, a tunnel server it
  // cannot reach and a handshake out of time all look the same from here, a closed
  // connection or silence.
  unsigned char ack[sizeof kRelayAck];
  if (auto st = readExactly(ctx, fd, ack, deadline); !st || std::memcmp(ack, kRelayAck, sizeof ack) != 0) {
    return Error("手机网关认证失败");
  }
  return {};
}

Result<UniqueFd> dialTunnelRelay(const RunContext& ctx, const relayConfig& relay) {
  auto conn = dialTcp(ctx, relay.Host, relay.TunnelPort, kRelayConnectTimeout);
  if (!conn) return Error::wrap("无法连接手机网关：", conn.error());
  if (auto st = tunnelRelayHandshake(ctx, conn->get(), relay); !st) return st.error();
  return std::move(*conn);
}

}  // namespace halvane::gateway
