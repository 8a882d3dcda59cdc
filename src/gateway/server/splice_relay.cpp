#include "gateway/server/splice_relay.h"

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/post.hpp>

#include "gateway/server/server_limits.h"
#include "platform/relay_pipe.h"
#include "platform/tcp_socket.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket a, tcp::socket b, std::function<void()> ended)
      : sockets_{std::move(a), std::move(b)}, ended_(std::move(ended)) {}

  Status start() {
    for (RelayPipe& p : pipes_) {
      if (!p.open(kRelayPipeBytes)) return Error::system("pipe", errno);
    }
    boost::system::error_code ec;
    for (tcp::socket& s : sockets_) {
      // A move into or out of a blocking socket would stall the whole event loop.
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
    RelayPipe& p = pipes_[d];
    for (int round = 0; round < kRelayRoundsPerTurn; ++round) {
      if (p.filled() > 0) {
        ssize_t n = p.drain(to.native_handle());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return waitThen(to, tcp::socket::wait_write, d);
        return end();
      }
      ssize_t n = p.fill(from.native_handle());
      if (n > 0) {
        // Both ends may keep Nagle on (sshd does for a session without a terminal): their
        // next small packet waits for this acknowledgement, which must not sit on a timer.
        acknowledgeNow(from.native_handle());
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
      // An error here is the socket's own (or its closing): the next move tells which.
      if (ec == asio::error::operation_aborted) return self->end();
      self->pump(d);
    });
  }

  void end() {
    if (done_) return;
    done_ = true;
    close();
    pipes_[0] = RelayPipe{};
    pipes_[1] = RelayPipe{};
    if (ended_) std::exchange(ended_, nullptr)();
  }

  std::array<tcp::socket, 2> sockets_;
  std::array<RelayPipe, 2> pipes_;
  std::function<void()> ended_;
  bool done_ = false;
};

}  // namespace

Status proxyStreams(tcp::socket first, tcp::socket second, std::function<void()> ended) {
  // A relayed connector that vanishes must end its relay with EPIPE, not the gateway: the
  // move into its socket raises SIGPIPE, which the process's signal policy
  // (applyProcessSignalPolicy, set by main) ignores.
  auto relay = std::make_shared<Relay>(std::move(first), std::move(second), std::move(ended));
  if (auto st = relay->start(); !st) {
    relay->close();
    return st;
  }
  return {};
}

}  // namespace halvane
