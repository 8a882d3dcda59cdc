#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/run_context.h"
#include "core/runtime_config.h"

namespace boost::asio {
class io_context;
}

namespace halvane {

// The address of either end of the WebSocket stream: a plain text on network "wss".
class websocketAddr {
 public:
  explicit websocketAddr(std::string text) : text_(std::move(text)) {}
  std::string Network() const { return "wss"; }
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// A point in time after which a read or write fails; none means no limit.
using IODeadline = std::optional<std::chrono::steady_clock::time_point>;

// The service's WebSocket tunnel as a byte stream: the stream is the concatenation of the
// binary messages received (empty ones vanish), each write goes out as one binary message.
// A connection has its own thread that drives the WebSocket; everything touching the WebSocket
// runs there, since the WebSocket library allows one read and one write at a time on one thread.
class websocketNetConn {
 public:
  struct Impl;  // the WebSocket and the event loop it lives on (websocket_stream.h)
  explicit websocketNetConn(std::unique_ptr<Impl> impl);
  ~websocketNetConn();
  websocketNetConn(const websocketNetConn&) = delete;
  websocketNetConn& operator=(const websocketNetConn&) = delete;

  // Blocking forms, for any thread but the connection's own. Reads come from one thread at a
  // time; writes may come from several, each becoming one whole message.
  Result<std::size_t> Read(std::span<std::byte> buffer);
  Result<std::size_t> Write(std::span<const std::byte> data);
  // Closes the network connection at once, without a WebSocket close message.
  Status Close();
  websocketAddr LocalAddr() const { return websocketAddr("halvane-local"); }
  websocketAddr RemoteAddr() const { return websocketAddr("halvane-https"); }
  // A deadline that passes fails the pending operation with "i/o timeout" and ends the stream:
  // a frame may have been cut in half, so every later operation fails the same way.
  Status SetDeadline(IODeadline t);
  Status SetReadDeadline(IODeadline t);
  Status SetWriteDeadline(IODeadline t);

  // Asynchronous forms, for code on the connection's own thread (the bridge to the SSH
  // library's socket): the completion runs there too. The buffer must stay valid until then,
  // and at most one read and one write may be outstanding.
  using Completion = std::function<void(Result<std::size_t>)>;
  void asyncRead(std::span<std::byte> buffer, Completion done);
  void asyncWrite(std::span<const std::byte> data, Completion done);
  // Close(), from the connection's own thread.
  void closeNow();
  boost::asio::io_context& context();

  // Runs last() on the connection's thread, closes the connection and ends the thread; the
  // destructor does this too. Never from the connection's own thread.
  void stopThread(std::function<void()> last = {});

 private:
  template <class F>
  auto onThread(F f) -> decltype(f());

  std::unique_ptr<Impl> impl_;
  std::mutex writeLock_;
};

// Opens the WebSocket tunnel up to and including the service's readiness message. Every error
// is one of the user-facing texts of the tunnel (with its cause).
Result<std::unique_ptr<websocketNetConn>> openConnectorWebSocket(const RunContext& ctx,
                                                                 const runtimeConfig& cfg);

}  // namespace halvane
