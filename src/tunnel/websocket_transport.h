#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"
#include "tunnel/websocket_frames.h"

namespace halvane {

struct WebSocketConnection;  // websocket_connection.h

// The open WebSocket tunnel, driven by the SSH session's own thread: the SSH library polls the
// TCP socket and moves its bytes through read() and write(), which do the TLS and the framing.
// The stream is the concatenation of the binary messages received (control frames are handled
// on the way: a ping is answered, a close ends the stream); what the SSH library writes between
// two of its flushes goes out as one binary message. Nothing waits in here; the session's loop
// does the waiting.
class WebSocketTransport {
 public:
  // received: bytes of the stream that the opening read past the service's upgrade answer.
  WebSocketTransport(std::unique_ptr<WebSocketConnection> connection, std::vector<std::byte> received);
  ~WebSocketTransport();
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;

  // The TCP socket, to poll; the transport owns it.
  int fd() const { return fd_; }

  // The service's readiness message: the first message, a text one holding the readiness word.
  // Ends with the deadline or the stop.
  Status awaitReady(const RunContext& ctx, Deadline deadline);

  // As the SSH library's transport expects them: read gives the bytes read, 0 at the end of the
  // stream (or once it failed: the failure is logged), -1 with errno EAGAIN when nothing has
  // come yet; write gathers bytes into the next binary message, of up to kWebSocketMessageBytes
  // (0 while earlier messages are still unsent, -1 with errno once it failed), and
  // write(nullptr, 0) seals that message and sends what the socket takes.
  ssize_t read(std::span<std::byte> into);
  ssize_t write(std::span<const std::byte> data);
  std::size_t unsent() const;
  // The functions above for the SSH library; valid while this transport lives.
  const ssh_socket_io_struct& io() const { return io_; }

 private:
  enum class Expect { kReadiness, kTunnel };
  // Payload bytes of data messages into `into`, control frames handled on the way: the count,
  // 0 when nothing has come, or the error that ends the stream.
  Result<std::size_t> readPayload(std::span<std::byte> into, Expect expect);
  Status readFrames(std::span<std::byte> into, Expect expect, std::size_t& got);
  // Bytes of the decrypted stream: first what the opening read ahead, then the TLS layer.
  Result<std::size_t> receive(std::span<std::byte> into);
  // write() without its error handling: how much of data joined the message being gathered.
  Result<std::size_t> take(std::span<const std::byte> data);
  Status answer(WsOpcode op, std::span<const std::byte> payload);
  Result<WsMask> newMask();
  Status sendFrame(WsOpcode op, std::span<const std::byte> payload);
  // Turns what write() gathered into a frame and sends what the socket takes.
  Status sealMessage();
  void fail(Error why);

  std::unique_ptr<WebSocketConnection> connection_;
  int fd_;
  std::vector<std::byte> received_;
  std::size_t receivedUsed_ = 0;
  WsFrameReader reader_;
  // The message being gathered: room for the longest header, then the payload, masked as it
  // comes (allocated at the first write, never initialised: an idle tunnel touches little).
  std::unique_ptr<std::byte[]> message_;
  std::size_t gathered_ = 0;
  WsMask mask_{};
  bool readyEnded_ = false;
  // A failure that came after bytes the last read returned: the next read reports it.
  std::optional<Error> deferred_;
  std::optional<Error> failed_;
  ssh_socket_io_struct io_{};
};

// Opens the WebSocket tunnel up to and including the service's readiness message. Every error
// is one of the user-facing texts of the tunnel (with its cause).
Result<std::unique_ptr<WebSocketTransport>> openConnectorWebSocket(const RunContext& ctx,
                                                                   const runtimeConfig& cfg);

}  // namespace halvane
