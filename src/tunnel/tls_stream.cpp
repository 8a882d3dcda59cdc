#include "tunnel/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/sockets.h"
#include "platform/tcp_socket.h"
#include "tunnel/https_constants.h"

namespace halvane {

namespace asio = boost::asio;
using boost::beast::error_code;

// Where OpenSSL's records go: appended to the output, which the stream sends itself, so that a
// message's records leave in one send. Records are read from the socket directly, never waiting:
// the socket is shared with the SSH library, which makes its descriptor blocking when it adopts it.
struct TLSStreamBIO {
  static TLSStream& of(BIO* bio) { return *static_cast<TLSStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, int size) {
    TLSStream& s = of(bio);
    BIO_clear_retry_flags(bio);
    if (!s.usable()) {
      errno = EBADF;
      return -1;
    }
    const ssize_t n = ::recv(s.socket_.native_handle(), into, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n > 0) s.received_ = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
  }

  static int write(BIO* bio, const char* data, int size) {
    TLSStream& s = of(bio);
    BIO_clear_retry_flags(bio);
    // As bytes of the vector's own type: from char the copy would go one element at a time.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Called from OpenSSL's C code, which no exception may cross: out of memory, the write fails.
    try {
      s.output_.insert(s.output_.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return size;
  }

  static long ctrl(BIO*, int cmd, long, void*) {
    // Output is sent by the stream itself; a flush has nothing to wait for.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvane tls stream");
      if (made == nullptr) return made;
      BIO_meth_set_write(made, &write);
      BIO_meth_set_read(made, &read);
      BIO_meth_set_ctrl(made, &ctrl);
      return made;
    }();
    return m;
  }
};

TLSStream::TLSStream(asio::io_context& ioc, asio::ssl::context& tls) : socket_(ioc) {
  ssl_ = SSL_new(tls.native_handle());
  BIO_METHOD* method = TLSStreamBIO::method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();  // reported by the opening, which turns exceptions into errors
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // OpenSSL reads the socket through the BIO, as much as its buffer takes per call: records come
  // in without a copy of ours, and a bulk transfer needs one receive per 256 KiB, not per record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kTLSReceiveBytes);
}

TLSStream::~TLSStream() {
  SSL_free(ssl_);
}

error_code TLSStream::sslError(int result) {
  const int err = SSL_get_error(ssl_, result);
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SSL) {
    if (unsigned long e = ERR_get_error(); e != 0)
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }
  // The peer's connection ended in the middle of the TLS stream (no close_notify).
  return asio::ssl::error::stream_truncated;
}

template <class Next>
void TLSStream::receive(Next next) {
  socket_.async_wait(next_layer_type::wait_read, std::move(next));
}

// OpenSSL's reads go to the descriptor itself: once the socket is closed its number may already
// name another file, so nothing may read through it.
bool TLSStream::usable() const {
  return socket_.is_open();
}

void TLSStream::startHandshake(HandshakeHandler handler) {
  handshakeHandler_.emplace(std::move(handler));
  error_code ec;
  if (!usable()) ec = asio::error::bad_descriptor;
  if (!ec) socket_.native_non_blocking(true, ec);
  if (ec) {
    auto h = std::move(*handshakeHandler_);
    handshakeHandler_.reset();
    return asio::post(get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  SSL_set_connect_state(ssl_);
  continueHandshake();
}

void TLSStream::continueHandshake() {
  ERR_clear_error();
  const int r = usable() ? SSL_do_handshake(ssl_) : -1;
  error_code ec = usable() ? error_code() : asio::error::bad_descriptor;
  if (r != 1 && !ec) {
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      flush();
      return receive([this](error_code ec) {
        if (ec) {
          auto h = std::move(*handshakeHandler_);
          handshakeHandler_.reset();
          return asio::post(get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        }
        continueHandshake();
      });
    }
    ec = sslError(r);
  }
  // The last flight (the client's Finished) goes out ahead of anything written after it.
  flush();
  auto h = std::move(*handshakeHandler_);
  handshakeHandler_.reset();
  asio::post(get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

void TLSStream::startRead(asio::mutable_buffer into, IOHandler handler) {
  readInto_ = into;
  readHandler_.emplace(std::move(handler));
  continueRead();
}

// Decrypts as many records as the input holds and the buffer takes: the reader gets everything
// that one receive brought, not one record per pass.
void TLSStream::continueRead() {
  auto* to = static_cast<unsigned char*>(readInto_.data());
  const std::size_t want = readInto_.size();
  std::size_t got = 0;
  error_code ec;
  if (!usable()) return completeRead(asio::error::bad_descriptor, 0);
  while (got < want) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, to + got, want - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    if (got == 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      // Reading may have produced records of its own (an answer to a key update).
      flush();
      return receive([this](error_code ec) {
        if (ec) return completeRead(ec, 0);
        continueRead();
      });
    }
    // Bytes already decrypted go to the reader first; the failure comes again on the next read.
    if (got == 0) ec = sslError(r);
    break;
  }
  flush();
  // The endpoint may keep Nagle on: its next small message waits for this acknowledgement.
  acknowledgeReceived();
  completeRead(ec, got);
}

void TLSStream::completeRead(error_code ec, std::size_t n) {
  auto h = std::move(*readHandler_);
  readHandler_.reset();
  asio::post(get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

void TLSStream::startWrite(const std::vector<asio::const_buffer>& from, IOHandler handler) {
  writeHandler_.emplace(std::move(handler));
  writeSize_ = 0;
  error_code ec = sendError_;
  auto seal = [this, &ec](const void* data, std::size_t size) {
    if (ec || size == 0) return;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) != 1) ec = sslError(0);
  };
  for (asio::const_buffer piece : from) {
    writeSize_ += piece.size();
    auto* p = static_cast<const unsigned char*>(piece.data());
    std::size_t left = piece.size();
    // Fill a partly staged record first; a short piece is staged whole.
    if (!stage_.empty() || left < kTLSRecordBytes) {
      const std::size_t take = std::min(left, kTLSRecordBytes - stage_.size());
      stage_.insert(stage_.end(), p, p + take);
      p += take;
      left -= take;
      if (stage_.size() < kTLSRecordBytes) continue;
      seal(stage_.data(), stage_.size());
      stage_.clear();
    }
    if (left >= kTLSRecordBytes) {
      seal(p, left);
    } else {
      stage_.assign(p, p + left);
    }
  }
  seal(stage_.data(), stage_.size());
  stage_.clear();
  if (ec) {
    sendError_ = ec;
    writeSize_ = 0;
  }
  flush();
  finishWrite();
}

void TLSStream::flush() {
  if (sendInFlight_ || output_.empty() || sendError_) return;
  sendInFlight_ = true;
  std::swap(output_, sending_);
  asio::async_write(socket_, asio::buffer(sending_), [this](error_code ec, std::size_t) {
    sendInFlight_ = false;
    sending_.clear();
    if (ec && !sendError_) sendError_ = ec;
    flush();
    finishWrite();
  });
}

// A write is done once its records, and whatever was queued before them, are on the socket.
void TLSStream::finishWrite() {
  if (!writeHandler_) return;
  if (!sendError_ && (sendInFlight_ || !output_.empty())) return;
  auto h = std::move(*writeHandler_);
  writeHandler_.reset();
  const error_code ec = sendError_;
  const std::size_t n = ec ? 0 : writeSize_;
  asio::post(get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

Result<std::size_t> TLSStream::readNow(std::span<std::byte> into) {
  if (!usable()) return Error("use of closed network connection");
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  const int saved = errno;
  const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  // Reading may have produced records of its own (an answer to a key update).
  if (unsent() > 0) {
    if (auto sent = flushNow(); !sent) return sent.error();
  }
  if (err == SSL_ERROR_NONE) return n;
  if (err == SSL_ERROR_WANT_READ) return std::size_t{0};
  const error_code ec = sslError(r);
  if (ec == asio::ssl::error::stream_truncated && saved != 0 && saved != EAGAIN)
    return Error::system("read", saved);
  return Error(ec.message(), std::error_code(ec));
}

Status TLSStream::writeNow(std::span<const std::byte> data) {
  if (!usable()) return Error("use of closed network connection");
  ERR_clear_error();
  std::size_t n = 0;
  if (!data.empty() && SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
    const error_code ec = sslError(0);
    return Error(ec.message(), std::error_code(ec));
  }
  return flushNow();
}

Status TLSStream::flushNow() {
  while (unsent() > 0) {
    if (!usable()) return Error("use of closed network connection");
    const ssize_t n =
        ::send(socket_.native_handle(), output_.data() + sentNow_, unsent(), MSG_DONTWAIT | kSendNoSignal);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return Error::system("write", errno);
    }
    sentNow_ += static_cast<std::size_t>(n);
  }
  output_.clear();
  sentNow_ = 0;
  return {};
}

void TLSStream::acknowledgeReceived() {
  if (!received_) return;
  received_ = false;
  acknowledgeNow(socket_.native_handle());
}

}  // namespace halvane
