#include "tunnel/websocket_transport.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "core/log.h"
#include "tunnel/https_constants.h"
#include "tunnel/websocket_connection.h"

namespace halvane {
namespace {

constexpr const char* kNonBinaryMessage = "HTTPS 隧道收到非二进制 SSH 数据";
constexpr const char* kUnexpectedAnswer = "HTTPS 隧道返回了意外的握手响应";
constexpr const char* kNotReady = "HTTPS 隧道未就绪：";

WebSocketTransport& of(void* self) {
  return *static_cast<WebSocketTransport*>(self);
}

}  // namespace

WebSocketTransport::WebSocketTransport(std::unique_ptr<WebSocketConnection> connection,
                                       std::vector<std::byte> received)
    : connection_(std::move(connection)),
      fd_(connection_->stream.next_layer().native_handle()),
      received_(std::move(received)) {
  // Called from the SSH library's C code, which no exception may cross: running out of memory
  // fails the stream instead.
  io_.read = [](void* buffer, std::size_t len, void* self) -> ssize_t {
    try {
      return of(self).read({static_cast<std::byte*>(buffer), len});
    } catch (const std::exception&) {
      errno = ENOMEM;
      return -1;
    }
  };
  io_.write = [](const void* buffer, std::size_t len, void* self) -> ssize_t {
    try {
      return of(self).write({static_cast<const std::byte*>(buffer), len});
    } catch (const std::exception&) {
      errno = ENOMEM;
      return -1;
    }
  };
  io_.unsent = [](void* self) { return of(self).unsent(); };
  io_.userdata = this;
}

WebSocketTransport::~WebSocketTransport() {
  // The session's last words (its disconnect message) may still be gathered: they go if the
  // socket takes them now.
  if (!failed_ && sealMessage()) (void)connection_->stream.flushNow();
  // The session polls the socket under another number: shutting it down, not only closing ours,
  // ends the connection whatever still refers to it.
  ::shutdown(fd_, SHUT_RDWR);
}

std::size_t WebSocketTransport::unsent() const {
  return gathered_ + connection_->stream.unsent();
}

Result<std::size_t> WebSocketTransport::receive(std::span<std::byte> into) {
  if (receivedUsed_ < received_.size()) {
    const std::size_t n = std::min(into.size(), received_.size() - receivedUsed_);
    std::memcpy(into.data(), received_.data() + receivedUsed_, n);
    receivedUsed_ += n;
    if (receivedUsed_ == received_.size()) std::vector<std::byte>().swap(received_);
    return n;
  }
  return connection_->stream.readNow(into);
}

Result<std::size_t> WebSocketTransport::readPayload(std::span<std::byte> into, Expect expect) {
  if (deferred_) return *std::exchange(deferred_, std::nullopt);
  std::size_t got = 0;
  Status read = readFrames(into, expect, got);
  if (read) return got;
  if (got == 0) return read.error();
  // Bytes already in the caller's buffer are its own: the failure after them comes next time.
  deferred_ = read.error();
  return got;
}

Status WebSocketTransport::readFrames(std::span<std::byte> into, Expect expect, std::size_t& got) {
  std::array<std::byte, kWsControlPayloadMax> small;
  while (got < into.size()) {
    if (const std::uint64_t left = reader_.dataLeft(); left > 0) {
      // The payload goes from the TLS layer straight into the caller's buffer.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, into.size() - got));
      auto n = receive(into.subspan(got, want));
      if (!n) return n.error();
      if (*n == 0) break;
      reader_.tookData(*n);
      got += *n;
      // The readiness message is read alone: what follows it is the tunnel's.
      if (expect == Expect::kReadiness && reader_.messageDone()) {
        readyEnded_ = true;
        break;
      }
      continue;
    }
    const std::size_t want = reader_.wanted();
    auto n = receive(std::span(small).first(want));
    if (!n) return n.error();
    if (*n == 0) break;
    auto step = reader_.feed(std::span(small).first(*n));
    if (!step) return step.error();
    if (*step == WsFrameReader::Step::kData) {
      // The SSH stream only ever travels in binary messages, and the readiness word in a text
      // one; anything else means the service and the connector no longer agree on the bytes.
      if (expect == Expect::kTunnel && reader_.textMessage()) return Error(kNonBinaryMessage);
      if (expect == Expect::kReadiness && !reader_.textMessage()) return Error(kUnexpectedAnswer);
      if (expect == Expect::kReadiness && reader_.dataLeft() == 0 && reader_.messageDone()) {
        readyEnded_ = true;  // an empty message
        break;
      }
    } else if (*step == WsFrameReader::Step::kControl) {
      if (auto st = answer(reader_.controlOpcode(), reader_.controlPayload()); !st) return st;
    }
  }
  return {};
}

Status WebSocketTransport::answer(WsOpcode op, std::span<const std::byte> payload) {
  switch (op) {
    case WsOpcode::kPing:
      // Our frames go out whole, each in one write, so a pong never lands inside another frame.
      // A peer that pings without reading our answers gets none once a message's worth waits
      // unsent: only the latest ping needs its pong (RFC 6455, 5.5.3), and our memory stays
      // bounded.
      if (unsent() >= kWebSocketMessageBytes) return {};
      return sendFrame(WsOpcode::kPong, payload);
    case WsOpcode::kClose: {
      auto code = wsCloseCode(payload);
      return Error(code ? format("websocket: the service closed the stream (%d)", int(*code))
                        : std::string("websocket: the service closed the stream"));
    }
    default:
      return {};  // an unasked pong
  }
}

Result<WsMask> WebSocketTransport::newMask() {
  WsMask mask;
  // The mask only has to be unpredictable to the code that chose the payload (RFC 6455, 10.3).
  if (RAND_bytes(reinterpret_cast<unsigned char*>(mask.data()), static_cast<int>(mask.size())) != 1)
    return Error("websocket: no random bytes for the frame's mask");
  return mask;
}

Status WebSocketTransport::sendFrame(WsOpcode op, std::span<const std::byte> payload) {
  auto mask = newMask();
  if (!mask) return mask.error();
  std::vector<std::byte> frame;
  appendWsClientFrame(frame, op, payload, *mask);
  return connection_->stream.writeNow(frame);
}

Status WebSocketTransport::sealMessage() {
  if (gathered_ == 0) return {};
  std::array<std::byte, kWsHeaderMax> header;
  const std::size_t h = wsClientHeader(WsOpcode::kBinary, gathered_, mask_, header);
  // The header goes right before the payload, in the room kept for it.
  std::byte* start = message_.get() + kWsHeaderMax - h;
  std::memcpy(start, header.data(), h);
  const std::size_t length = h + gathered_;
  gathered_ = 0;
  return connection_->stream.writeNow({start, length});
}

Status WebSocketTransport::awaitReady(const RunContext& ctx, Deadline deadline) {
  std::array<char, kReadyMessageLimitBytes> word;
  std::size_t have = 0;
  for (;;) {
    auto n = readPayload(std::as_writable_bytes(std::span(word)).subspan(have), Expect::kReadiness);
    if (!n) {
      if (n.error().message() == kUnexpectedAnswer) return n.error();
      return Error::wrap(kNotReady, n.error());
    }
    have += *n;
    if (readyEnded_) break;
    if (have == word.size()) return Error(kUnexpectedAnswer);  // longer than the readiness word
    if (*n > 0) continue;
    pollfd p{fd(), static_cast<short>(POLLIN | (unsent() > 0 ? POLLOUT : 0)), 0};
    switch (ctx.wait({&p, 1}, deadline)) {
      case WaitResult::kReady:
        if (auto sent = connection_->stream.flushNow(); !sent) return Error::wrap(kNotReady, sent.error());
        break;
      case WaitResult::kStopped:
        return Error::wrap(kNotReady, ctx.error());
      case WaitResult::kTimedOut:
        return Error::wrap(kNotReady, timeoutError("i/o timeout"));
    }
  }
  if (std::string_view(word.data(), have) != kReadyMessage) return Error(kUnexpectedAnswer);
  return {};
}

void WebSocketTransport::fail(Error why) {
  if (failed_) return;
  // The error texts are ours or the libraries'; they never carry the device's credentials.
  logf("HTTPS 隧道连接结束：%v", why);
  failed_ = std::move(why);
}

ssize_t WebSocketTransport::read(std::span<std::byte> into) {
  // A failed stream looks ended to the SSH library; the log line says why.
  if (failed_) return 0;
  auto n = readPayload(into, Expect::kTunnel);
  connection_->stream.acknowledgeReceived();
  if (n && *n > 0) return static_cast<ssize_t>(*n);
  if (n) {
    errno = EAGAIN;
    return -1;
  }
  fail(n.error());
  return 0;
}

ssize_t WebSocketTransport::write(std::span<const std::byte> data) {
  if (failed_) {
    errno = EPIPE;
    return -1;
  }
  auto taken = take(data);
  if (!taken) {
    fail(taken.error());
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(*taken);
}

Result<std::size_t> WebSocketTransport::take(std::span<const std::byte> data) {
  // Sealed messages leave first; while the socket holds them back, nothing new is taken.
  if (auto sent = connection_->stream.flushNow(); !sent) return sent.error();
  // The SSH library's call to send what it gave, or a message that is full.
  if (data.empty() || gathered_ == kWebSocketMessageBytes) {
    if (auto sealed = sealMessage(); !sealed) return sealed.error();
  }
  if (data.empty() || connection_->stream.unsent() > 0) return std::size_t{0};
  // What the SSH library writes in one pass of its loop (a burst of packets) is gathered into
  // one message: taking it does not send it, but it counts as unsent, so the library asks for
  // POLLOUT and calls write(nullptr, 0) at once in its next pass. One message per pass keeps
  // the frames, records and sends few, for us and for the endpoint.
  if (gathered_ == 0) {
    auto mask = newMask();
    if (!mask) return mask.error();
    mask_ = *mask;
  }
  if (!message_)
    message_ = std::make_unique_for_overwrite<std::byte[]>(kWsHeaderMax + kWebSocketMessageBytes);
  const std::size_t take = std::min(data.size(), kWebSocketMessageBytes - gathered_);
  maskInto(message_.get() + kWsHeaderMax + gathered_, data.first(take), mask_, gathered_);
  gathered_ += take;
  return take;
}

}  // namespace halvane
