#pragma once

// TLS over a TCP socket for the WebSocket tunnel: an asynchronous stream that Beast's HTTP layer
// runs on while the tunnel opens, then a non-blocking one that the SSH session's own thread reads
// and writes. OpenSSL reads the socket in large gulps and writes its records to memory of ours,
// so that one system call moves as much as the socket has (or takes), not one record at a time:
// a bulk transfer otherwise pays a receive or send for every 16 KiB.

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace halvane {

class TLSStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using IOHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using HandshakeHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  TLSStream(boost::asio::io_context& ioc, boost::asio::ssl::context& tls);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The client handshake; the caller sets the server name and the checks on native_handle() first.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) { startHandshake(HandshakeHandler(std::move(handler))); }, token);
  }

  // At most one read and one write outstanding, as for a socket; completions never run inside
  // the initiating call.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          startRead(into, IOHandler(std::move(handler)));
        },
        token, firstBuffer(buffers));
  }

  // After the opening, with nothing asynchronous outstanding and the event loop no longer run,
  // the owner's thread drives the stream with these; none of them waits.
  // Decrypted bytes: their count, 0 when nothing whole has come yet, or an error (the end of the
  // stream among them).
  Result<std::size_t> readNow(std::span<std::byte> into);
  // Seals data into records and sends what the socket takes now; the rest waits in unsent().
  Status writeNow(std::span<const std::byte> data);
  Status flushNow();
  std::size_t unsent() const { return output_.size() - sentNow_; }
  // Acknowledges at once what the socket brought since the last call, if anything (the
  // asynchronous reads do so themselves).
  void acknowledgeReceived();

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      pieces.emplace_back(*it);
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> from) {
          startWrite(from, IOHandler(std::move(handler)));
        },
        token, std::move(pieces));
  }

 private:
  template <class Buffers>
  static boost::asio::mutable_buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() != 0) return b;
    return {};
  }

  void startHandshake(HandshakeHandler handler);
  void continueHandshake();
  void startRead(boost::asio::mutable_buffer into, IOHandler handler);
  void continueRead();
  void startWrite(const std::vector<boost::asio::const_buffer>& from, IOHandler handler);
  // Waits until the socket has something for OpenSSL to read, then calls next.
  template <class Next>
  void receive(Next next);
  // Sends the records that OpenSSL has produced, in order, one send at a time.
  void flush();
  bool usable() const;
  void finishWrite();
  boost::beast::error_code sslError(int result);
  void completeRead(boost::beast::error_code ec, std::size_t n);

  friend struct TLSStreamBIO;

  next_layer_type socket_;
  SSL* ssl_ = nullptr;

  // Records waiting to be sent, and the ones being sent.
  std::vector<unsigned char> output_;
  std::vector<unsigned char> sending_;
  // How much of output_ the non-blocking sends have already put on the socket.
  std::size_t sentNow_ = 0;
  bool received_ = false;
  bool sendInFlight_ = false;
  boost::beast::error_code sendError_;
  // Gathers a write's small pieces (a frame header) with the start of the next, so that each
  // record carries a full 16 KiB and not 14 bytes of header.
  std::vector<unsigned char> stage_;

  std::optional<HandshakeHandler> handshakeHandler_;
  boost::asio::mutable_buffer readInto_;
  std::optional<IOHandler> readHandler_;
  std::optional<IOHandler> writeHandler_;
  std::size_t writeSize_ = 0;
};

}  // namespace halvane
