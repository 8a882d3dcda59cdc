#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace halvane {

// A TCP listener on every IPv4 interface at port ("0.0.0.0:port"). Fails with the system's
// text, "listen tcp 0.0.0.0:PORT: bind: Address already in use" for a taken port.
Result<boost::asio::ip::tcp::acceptor> listenAllIPv4(boost::asio::io_context& io, std::uint16_t port);

// A TCP listener on 127.0.0.1 at a port the system chooses.
Result<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::io_context& io);

// Accepts connections on acceptor, one after another, and hands each to onConnection on the
// loop's thread, until the acceptor is closed. A failure for want of descriptors or memory
// leaves the connection queued, so the next try waits kHttpAcceptRetryDelay rather than
// spinning; any other failure concerns one connection alone, and so does an exception of
// onConnection. The acceptor must outlive the loop's handlers.
void acceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                std::function<void(boost::asio::ip::tcp::socket)> onConnection);

}  // namespace halvane
