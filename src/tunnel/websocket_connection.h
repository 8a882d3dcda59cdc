#pragma once

// What the WebSocket tunnel's opening builds on. Only the tunnel's WebSocket sources include this:
// the Asio headers are heavy, and the rest of the program sees websocket_transport.h alone.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tunnel/tls_stream.h"

namespace halvane {

struct WebSocketConnection {
  // Declared first, destroyed last: the socket below belongs to it. The opening runs it on the
  // caller's thread; afterwards nothing does, and the stream is driven without it.
  boost::asio::io_context ioc{1};
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  TLSStream stream{ioc, tls};
};

}  // namespace halvane
