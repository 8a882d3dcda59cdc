#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/error.h"
#include "core/run_context.h"

namespace halvane {

// Every limit of a connection; each server has its own numbers.
struct ServerLimits {
  std::size_t headerBytes = 0;
  // The wait for a request's header, also on an idle kept-alive connection.
  std::chrono::milliseconds headerTimeout{};
  std::size_t bodyBytes = 0;
  // All of the body that is read, counted from the header's end.
  std::chrono::milliseconds bodyTimeout{};
  // Writing a reply: a peer that never reads it must not hold its connection for good.
  std::chrono::milliseconds writeTimeout{};
  // After the last reply on a connection, what the peer still sends is read and dropped for
  // this long and up to this much: closing a socket with unread input makes the system send
  // a reset, which can destroy the reply before the peer has read it.
  std::chrono::milliseconds lingerTime{};
  std::size_t lingerBytes = 0;
};

struct ServerRequest {
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string method;  // as sent
  std::string target;
  std::string path;  // the target without its query
  unsigned version = 11;
  bool keepAlive = false;
  boost::beast::http::fields fields;
  std::string body;        // what the route read of the body
  bool bodyWhole = false;  // the body was read to its end within the limit (or there is none)
  std::uint32_t peerIPv4 = 0;
};

struct ServerReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // the connection ends after this reply
};

// A text/plain reply of text and a line end that no browser sniffs; noStore adds
// "Cache-Control: no-store".
ServerReply httpPlainReply(unsigned status, std::string_view text, bool noStore = false);

// Blocking work: runs on a worker thread; stop ends when the client leaves before its reply.
using ServerWork = std::function<ServerReply(const RunContext& stop)>;
// What a route does with a request: answers at once on the I/O thread, or hands work to a
// worker. A request handed to a worker has earned its connection a place: it leaves the
// pending set.
using ServerOutcome = std::variant<ServerReply, ServerWork>;

struct ServerRoute {
  enum class Body {
    none,    // left unread (the connection then ends after the reply)
    whole,   // read only if it fits the limit; otherwise bodyWhole is false and nothing is read
    prefix,  // up to the limit read, the rest left
  };
  Body body = Body::none;
  // On the I/O thread, once the body is read.
  std::function<ServerOutcome(ServerRequest&)> handle;
};

struct HttpServerOptions {
  ServerLimits limits;
  // Beyond this many connections a new one is closed at once.
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
  // Connections whose request has not been handed to a worker; beyond this many the oldest
  // is closed to make room.
  std::size_t maxPending = std::numeric_limits<std::size_t>::max();
  // Pieces of work running at once; beyond this, busy answers.
  std::size_t maxWorkers = std::numeric_limits<std::size_t>::max();
  // A new connection, before anything is read from it; false closes it.
  std::function<bool(int fd)> admit;
  // A request's header is in: how it is read and answered.
  std::function<ServerRoute(const ServerRequest& head)> route;
  ServerReply badBody;                                  // a body that could not be read
  std::function<ServerReply()> busy;                    // every worker taken
  std::function<ServerReply(std::string_view)> failed;  // a handler threw, or no thread or stop could be had
};

// An HTTP/1.1 server on an acceptor, served by the loop of io. Every callback of options runs
// on the loop's thread except the work, and none of their exceptions leaves the server.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting; the loop then runs until shutdown() has closed every connection and
  // the last piece of work has been answered.
  void start();
  // On the loop's thread. Stops accepting and closes every connection whose request is not
  // with a worker; those are answered as their work ends (the work decides how long).
  void shutdown();
  // Joins the workers' threads; after the loop has run dry.
  void join();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane
