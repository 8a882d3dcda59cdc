#include <boost/asio/post.hpp>
#include <future>

#include "tunnel/websocket_stream.h"

namespace halvane {
namespace {

constexpr const char* kNonBinaryMessage = "HTTPS 隧道收到非二进制 SSH 数据";

Error closedError() {
  return Error("use of closed network connection");
}

Error timeoutError() {
  return Error("i/o timeout", std::make_error_code(std::errc::timed_out));
}

bool deadlinePassed(const IODeadline& d) {
  return d && *d <= std::chrono::steady_clock::now();
}

// Arms the timer of one direction for its pending operation. When it fires, the connection is
// cut: the WebSocket library gives up on both directions after any failed operation (a frame may
// be half sent or half read), so a deadline that passes ends the stream.
void armDeadline(websocketNetConn::Impl& d, DeadlineState& s) {
  ++s.generation;
  s.timer.cancel();
  if (!s.pending || !s.deadline) return;
  s.timer.expires_at(*s.deadline);
  s.timer.async_wait([&d, &s, generation = s.generation](beast::error_code ec) {
    if (ec || generation != s.generation || !s.pending) return;
    s.timedOut = true;
    beast::error_code ignored;
    beast::get_lowest_layer(d.ws).close(ignored);
  });
}

bool timedOut(const websocketNetConn::Impl& d) {
  return d.read.timedOut || d.write.timedOut;
}

void settle(DeadlineState& s) {
  s.pending = false;
  ++s.generation;
  s.timer.cancel();
}

std::optional<Error> refusal(const websocketNetConn::Impl& d, const DeadlineState& s) {
  if (d.closed) return closedError();
  if (timedOut(d) || deadlinePassed(s.deadline)) return timeoutError();
  return std::nullopt;
}

}  // namespace

Error websocketError(beast::error_code ec, bool timedOut, bool closed) {
  if (timedOut) return timeoutError();
  if (closed) return closedError();
  return Error(ec.message(), std::error_code(ec));
}

websocketNetConn::websocketNetConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl& d = *impl_;
  d.ioc.restart();
  d.work.emplace(d.ioc.get_executor());
  d.thread = std::thread([&d] { d.ioc.run(); });
}

websocketNetConn::~websocketNetConn() {
  stopThread();
}

void websocketNetConn::stopThread(std::function<void()> last) {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  asio::post(d.ioc, [this, &d, last = std::move(last)] {
    if (last) last();
    closeNow();
    // Pending completions are dropped with the event loop, not run: their owners are going away.
    d.ioc.stop();
  });
  d.thread.join();
  d.work.reset();
}

boost::asio::io_context& websocketNetConn::context() {
  return impl_->ioc;
}

template <class F>
auto websocketNetConn::onThread(F f) -> decltype(f()) {
  Impl& d = *impl_;
  if (d.ioc.get_executor().running_in_this_thread()) return f();
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  asio::post(d.ioc, [&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return result.get();
}

void websocketNetConn::asyncRead(std::span<std::byte> buffer, Completion done) {
  Impl& d = *impl_;
  if (auto e = refusal(d, d.read)) {
    asio::post(d.ioc, [done = std::move(done), e = std::move(*e)] { done(e); });
    return;
  }
  d.read.pending = true;
  armDeadline(d, d.read);
  d.ws.async_read_some(
      asio::buffer(buffer.data(), buffer.size()),
      [this, &d, buffer, done = std::move(done)](beast::error_code ec, std::size_t n) mutable {
        settle(d.read);
        if (ec) return done(websocketError(ec, timedOut(d), d.closed));
        // The SSH stream only ever travels in binary messages; anything else means the service
        // and the connector no longer agree on what the bytes are, so the stream cannot go on.
        if (!d.ws.got_binary()) return done(Error(kNonBinaryMessage));
        // The end of a message, or an empty one: the reader never sees message boundaries.
        if (n == 0) return asyncRead(buffer, std::move(done));
        done(n);
      });
}

void websocketNetConn::asyncWrite(std::span<const std::byte> data, Completion done) {
  Impl& d = *impl_;
  if (auto e = refusal(d, d.write)) {
    asio::post(d.ioc, [done = std::move(done), e = std::move(*e)] { done(e); });
    return;
  }
  d.write.pending = true;
  armDeadline(d, d.write);
  d.ws.async_write(asio::buffer(data.data(), data.size()),
                   [&d, size = data.size(), done = std::move(done)](beast::error_code ec, std::size_t) {
                     settle(d.write);
                     if (ec) return done(websocketError(ec, timedOut(d), d.closed));
                     done(size);
                   });
}

void websocketNetConn::closeNow() {
  Impl& d = *impl_;
  if (d.closed) return;
  d.closed = true;
  settle(d.read);
  settle(d.write);
  // Closing the socket, not the WebSocket: no close message, and pending operations end at once.
  beast::error_code ignored;
  beast::get_lowest_layer(d.ws).close(ignored);
}

Result<std::size_t> websocketNetConn::Read(std::span<std::byte> buffer) {
  if (!impl_->thread.joinable()) return closedError();
  std::promise<Result<std::size_t>> done;
  auto result = done.get_future();
  asio::post(impl_->ioc, [&] { asyncRead(buffer, [&done](Result<std::size_t> r) { done.set_value(r); }); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return closedError();  // the connection's thread ended before the read completed
  }
}

Result<std::size_t> websocketNetConn::Write(std::span<const std::byte> data) {
  // Held for the whole write, so that writes from several threads each become one message and
  // the WebSocket never sees a second write while one is in flight.
  std::lock_guard lock(writeLock_);
  if (!impl_->thread.joinable()) return closedError();
  std::promise<Result<std::size_t>> done;
  auto result = done.get_future();
  asio::post(impl_->ioc, [&] { asyncWrite(data, [&done](Result<std::size_t> r) { done.set_value(r); }); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return closedError();
  }
}

Status websocketNetConn::Close() {
  if (!impl_->thread.joinable()) return Status();
  onThread([this] { closeNow(); });
  return Status();
}

Status websocketNetConn::SetReadDeadline(IODeadline t) {
  if (!impl_->thread.joinable()) return closedError();
  onThread([this, t] {
    impl_->read.deadline = t;
    armDeadline(*impl_, impl_->read);
  });
  return Status();
}

Status websocketNetConn::SetWriteDeadline(IODeadline t) {
  if (!impl_->thread.joinable()) return closedError();
  onThread([this, t] {
    impl_->write.deadline = t;
    armDeadline(*impl_, impl_->write);
  });
  return Status();
}

Status websocketNetConn::SetDeadline(IODeadline t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

}  // namespace halvane
