#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace halvane {

// A TCP listener on every IPv4 interface at port ("0.0.0.0:port"). Fails with the system's
// text, "listen tcp 0.0.0.0:PORT: bind: Address already in use" for a taken port.
Result<boost::asio::ip::tcp::acceptor> listenAllIPv4(boost::asio::io_context& io, std::uint16_t port);

// A TCP listener on 127.0.0.1 at a port the system chooses.
Result<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::io_context& io);

}  // namespace halvane
