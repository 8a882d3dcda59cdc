#pragma once

#include <memory>

#include "core/error.h"
#include "tunnel/stream.h"
#include "tunnel/websocket_conn.h"

namespace halvane {

// Gives an open WebSocket tunnel a file descriptor, since the SSH library only works on one: the
// connection's thread copies between the WebSocket and one end of a socket pair, and the other
// end is the stream's fd. Each read from the socket pair goes out as one binary message; the
// stream of received binary messages is written to it. A failure of the WebSocket (a non-binary
// message, the server closing) shuts the socket pair down, so the SSH library sees the end of
// the stream. Releasing the keeper closes both and ends the thread.
Result<TunnelStream> bridgeWebSocket(std::unique_ptr<websocketNetConn> conn);

}  // namespace halvane
