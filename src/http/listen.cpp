/*
 * Two functions turn an address into a listening acceptor, and acceptEach keeps one accept at a
 * time outstanding on such an acceptor, passing each socket to a callback. The accept loop has no
 * owner: its pending handler, for an accept or for the retry timer, holds the reference that keeps
 * it alive. Once the acceptor is closed, the next handler to run starts nothing new and the loop
 * is freed.
 */
#include "http/listen.h"

#include <cerrno>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "base/format.h"
#include "http/limits.h"

namespace halvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> listenAllIPv4(asio::io_context& io, std::uint16_t port) {
  std::string what = format("listen tcp 0.0.0.0:%d", static_cast<int>(port));
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return Error::system(what + ": socket", ec.value());
  // As every server does: a restarted gateway must not wait out the old sockets' TIME_WAIT.
  // It does not let two listeners share the port: a second gateway still gets EADDRINUSE.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) return Error::system(what + ": bind", ec.value());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::system(what + ": listen", ec.value());
  return acceptor;
}

Result<tcp::acceptor> listenLoopback(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure reaches the single check below.
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message(), std::error_code(ec));
  return acceptor;
}

namespace {

struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  AcceptLoop(tcp::acceptor& acceptor, std::function<void(tcp::socket)> onConnection)
      : acceptor(acceptor), retry(acceptor.get_executor()), onConnection(std::move(onConnection)) {}

  void next() {
    acceptor.async_accept(
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
          self->accepted(ec, std::move(socket));
        });
  }

  void accepted(const boost::system::error_code& ec, tcp::socket socket) {
    // An accept can complete successfully just before the acceptor is closed, so is_open() is
    // checked as well; the new socket then closes as it goes out of scope.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      retry.expires_after(kHttpAcceptRetryDelay);
      retry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        // Closing the acceptor does not cancel this timer, so the wait may end after the close.
        if (!e && self->acceptor.is_open()) self->next();
      });
      return;
    }
    if (!ec) {
      try {
        onConnection(std::move(socket));
      } catch (const std::exception&) {  // no memory for the connection: it is closed, the listener stays
      }
    }
    // Reached after a success, a callback that threw or an error of one connection; the next
    // accept starts only once onConnection has returned.
    next();
  }

  tcp::acceptor& acceptor;
  asio::steady_timer retry;
  std::function<void(tcp::socket)> onConnection;
};

}  // namespace

void acceptEach(tcp::acceptor& acceptor, std::function<void(tcp::socket)> onConnection) {
  std::make_shared<AcceptLoop>(acceptor, std::move(onConnection))->next();
}

}  // namespace halvane
