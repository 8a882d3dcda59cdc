#include "gateway/server/splice_relay.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/post.hpp>

#include "gateway/server/server_limits.h"
#include "platform/fd.h"
#include "platform/sockets.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  std::size_t filled = 0;  // bytes taken from the source and not yet given to the destination
};

Status makePipe(Pipe& p) {
  FdPair ends = halvane::makePipe();
  if (!ends.first) return Error::system("pipe", errno);
  p.read = std::move(ends.first);
  p.write = std::move(ends.second);
  // Best effort: a smaller pipe only means more system calls.
  ::fcntl(p.write.get(), F_SETPIPE_SZ, static_cast<int>(kRelayPipeBytes));
  return {};
}

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket a, tcp::socket b, std::function<void()> ended)
      : sockets_{std::move(a), std::move(b)}, ended_(std::move(ended)) {}

  Status start() {
    for (Pipe& p : pipes_) {
      if (auto st = makePipe(p); !st) return st;
    }
    boost::system::error_code ec;
    for (tcp::socket& s : sockets_) {
      // splice() on a blocking socket would stall the whole event loop.
      s.native_non_blocking(true, ec);
      if (ec) return Error("relay: " + ec.message());
    }
    pump(0);
    pump(1);
    return {};
  }

  void close() {
    boost::system::error_code ignored;
    for (tcp::socket& s : sockets_) s.close(ignored);
  }

 private:
  // Direction d copies sockets_[d] to sockets_[1 - d] through pipes_[d].
  void pump(int d) {
    if (done_) return;
    tcp::socket& from = sockets_[d];
    tcp::socket& to = sockets_[1 - d];
    Pipe& p = pipes_[d];
    for (int round = 0; round < kRelayRoundsPerTurn; ++round) {
      if (p.filled > 0) {
        ssize_t n = ::splice(p.read.get(), nullptr, to.native_handle(), nullptr, p.filled,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          p.filled -= static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return waitThen(to, tcp::socket::wait_write, d);
        return end();
      }
      ssize_t n = ::splice(from.native_handle(), nullptr, p.write.get(), nullptr, kRelayPipeBytes,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        p.filled = static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty here, so EAGAIN can only mean the socket has nothing to read.
      if (n < 0 && errno == EAGAIN) return waitThen(from, tcp::socket::wait_read, d);
      return end();  // end of stream, or an error on the source
    }
    // A busy direction yields after a few rounds so one fast tunnel cannot starve the
    // handshakes and the other tunnels on the same loop.
    asio::post(from.get_executor(), [self = shared_from_this(), d] { self->pump(d); });
  }

  void waitThen(tcp::socket& s, tcp::socket::wait_type what, int d) {
    s.async_wait(what, [self = shared_from_this(), d](const boost::system::error_code& ec) {
      // An error here is the socket's own (or its closing): the next splice tells which.
      if (ec == asio::error::operation_aborted) return self->end();
      self->pump(d);
    });
  }

  void end() {
    if (done_) return;
    done_ = true;
    close();
    pipes_[0] = Pipe{};
    pipes_[1] = Pipe{};
    if (ended_) std::exchange(ended_, nullptr)();
  }

  std::array<tcp::socket, 2> sockets_;
  std::array<Pipe, 2> pipes_;
  std::function<void()> ended_;
  bool done_ = false;
};

}  // namespace

Status proxyStreams(tcp::socket first, tcp::socket second, std::function<void()> ended) {
  // splice(2) into a socket whose peer is gone raises SIGPIPE (it takes no MSG_NOSIGNAL): a
  // relayed connector that vanishes must end its relay with EPIPE, not the gateway. The
  // process's signal policy (applyProcessSignalPolicy, set by main) ignores it.
  auto relay = std::make_shared<Relay>(std::move(first), std::move(second), std::move(ended));
  if (auto st = relay->start(); !st) {
    relay->close();
    return st;
  }
  return {};
}

}  // namespace halvane
