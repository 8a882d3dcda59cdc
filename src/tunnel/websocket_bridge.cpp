#include "tunnel/websocket_bridge.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>

#include "core/log.h"
#include "platform/sockets.h"
#include "tunnel/https_constants.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Everything below runs on the connection's thread, except construction and destruction.
class Bridge {
 public:
  Bridge(std::unique_ptr<websocketNetConn> conn, UniqueFd ours)
      : conn_(std::move(conn)),
        socket_(conn_->context(), local(), ours.release()),
        up_(std::make_unique_for_overwrite<std::byte[]>(kBridgeChunkBytes)),
        down_(std::make_unique_for_overwrite<std::byte[]>(kBridgeChunkBytes)) {}

  ~Bridge() {
    // Everything is closed on the connection's thread before it ends; only then may the socket
    // (declared after conn_, so destroyed before it) go away.
    conn_->stopThread([this] {
      stopping_ = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
  }

  void start() {
    asio::post(conn_->context(), [this] {
      pumpUp();
      pumpDown();
    });
  }

 private:
  // SSH library -> service. The next read waits for the message to be sent, so a slow link
  // pushes back on the SSH library through the full socket buffer.
  void pumpUp() {
    socket_.async_read_some(asio::buffer(up_.get(), kBridgeChunkBytes),
                            [this](boost::system::error_code ec, std::size_t n) {
                              // The SSH side closed its end: the session is over, nothing to report.
                              if (ec) return end(std::nullopt);
                              conn_->asyncWrite(std::span(up_.get(), n), [this](Result<std::size_t> sent) {
                                if (!sent) return end(sent.error());
                                pumpUp();
                              });
                            });
  }

  // Service -> SSH library, one received piece at a time.
  void pumpDown() {
    conn_->asyncRead(std::span(down_.get(), kBridgeChunkBytes), [this](Result<std::size_t> got) {
      if (!got) return end(got.error());
      asio::async_write(socket_, asio::buffer(down_.get(), *got),
                        [this](boost::system::error_code ec, std::size_t) {
                          if (ec) return end(std::nullopt);
                          pumpDown();
                        });
    });
  }

  void end(const std::optional<Error>& why) {
    if (ended_) return;
    ended_ = true;
    // The error texts are ours or the libraries'; they never carry the device's credentials.
    if (why && !stopping_) logf("HTTPS 隧道连接结束：%v", *why);
    boost::system::error_code ignored;
    socket_.shutdown(local::socket::shutdown_both, ignored);
    conn_->closeNow();
  }

  std::unique_ptr<websocketNetConn> conn_;
  local::socket socket_;
  // Left uninitialised: an idle tunnel only ever touches the first pages of each.
  std::unique_ptr<std::byte[]> up_;
  std::unique_ptr<std::byte[]> down_;
  bool ended_ = false;
  bool stopping_ = false;
};

}  // namespace

Result<TunnelStream> bridgeWebSocket(std::unique_ptr<websocketNetConn> conn) {
  auto [theirs, ours] = makeSocketPair();
  if (!theirs) return Error::system("socketpair", errno);  // conn closes as it goes out of scope
  auto bridge = std::make_shared<Bridge>(std::move(conn), std::move(ours));
  bridge->start();
  return TunnelStream{std::move(theirs), std::move(bridge)};
}

}  // namespace halvane
