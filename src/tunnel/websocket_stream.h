#pragma once

// The WebSocket behind websocketNetConn. Only the tunnel's WebSocket sources include this: the
// Beast headers are heavy, and the rest of the program sees websocket_conn.h alone.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <optional>
#include <thread>

#include "tunnel/tls_stream.h"
#include "tunnel/websocket_conn.h"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;

using WebSocketStream = beast::websocket::stream<TLSStream>;

// One direction's deadline and the timer that enforces it while an operation is pending.
struct DeadlineState {
  explicit DeadlineState(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  IODeadline deadline;
  bool pending = false;
  bool timedOut = false;
  // Bumped whenever the timer is re-armed, so that an expiry already queued for an earlier
  // operation cannot cut a later one.
  std::uint64_t generation = 0;
};

struct websocketNetConn::Impl {
  // Declared first, destroyed last: the sockets and timers below belong to it.
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  WebSocketStream ws{ioc, tls};
  DeadlineState read{ioc};
  DeadlineState write{ioc};
  bool closed = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// The error a failed WebSocket operation reports: the deadline's "i/o timeout", the closed
// connection, or the library's own text.
Error websocketError(beast::error_code ec, bool timedOut, bool closed);

}  // namespace halvane
