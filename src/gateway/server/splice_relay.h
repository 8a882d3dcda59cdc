#pragma once

#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace halvane {

// Relays two connected sockets both ways, byte for byte, on their event loop: each direction
// moves through a pipe of its own (platform/relay_pipe.h: on Linux spliced, so the bytes
// never enter this process).
// When either direction ends (end of stream or an error on either side) the whole relay
// ends: both sockets are closed (there is no half-close: the SSH session on top has its own
// end, and a half-open relay would only hold descriptors) and ended runs once.
// Fails only when the pipes cannot be made; the sockets are then closed too.
Status proxyStreams(boost::asio::ip::tcp::socket first, boost::asio::ip::tcp::socket second,
                    std::function<void()> ended);

}  // namespace halvane
