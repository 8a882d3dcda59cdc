#include "http/listen.h"

#include "core/format.h"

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
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp 127.0.0.1:0: " + ec.message(), std::error_code(ec));
  return acceptor;
}

}  // namespace halvane
