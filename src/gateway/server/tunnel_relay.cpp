#include "gateway/server/tunnel_relay.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/limits.h"
#include "core/tcp_dial.h"
#include "core/thread_group.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/relay_handshake.h"
#include "gateway/server/event_loop.h"
#include "gateway/server/proof_failures.h"
#include "gateway/server/server_limits.h"
#include "gateway/server/splice_relay.h"
#include "http/listen.h"
#include "http/pending_set.h"
#include "platform/tcp_socket.h"

namespace halvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class RelayServer;

// One accepted connection from accept to the start of the relay.
class RelayHandshake : public std::enable_shared_from_this<RelayHandshake> {
 public:
  RelayHandshake(RelayServer& server, tcp::socket socket, std::uint32_t peer, const RelayKey& key,
                 const RelayNonce& nonce)
      : server_(server),
        peer_(peer),
        client_(std::move(socket)),
        upstream_(client_.get_executor()),
        deadline_(client_.get_executor()),
        reader_(key, nonce) {}

  void start(PendingSet<RelayHandshake>::Handle pending) {
    pending_ = pending;
    deadline_.expires_after(kRelayHandshakeTimeout);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->close();
    });
    readStep();
  }

  // Over the cap, at the run's end, or at any failure: closed without a word, as the
  // protocol has no error indication.
  void evicted() {
    pending_.reset();
    close();
  }

 private:
  void readStep();
  void onNonceWritten(const error_code& ec);
  void proven();
  void connectUpstream();
  void onUpstream(Result<UniqueFd> dialled);
  void onAckWritten(const error_code& ec);
  void close();

  RelayServer& server_;
  std::uint32_t peer_;  // the peer's IPv4 address, for its count of wrong proofs
  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<RunContext> dial_;  // the upstream dial in progress, if any
  asio::steady_timer deadline_;
  RelayHandshakeReader reader_;
  std::array<unsigned char, kRelayProofBytes> buffer_{};
  std::optional<PendingSet<RelayHandshake>::Handle> pending_;
  bool closed_ = false;
};

class RelayServer {
 public:
  RelayServer(const RunContext& run, tcp::acceptor acceptor, const std::string& code,
              const tunnelConfig& upstream, const TunnelRelayLimits& limits)
      : run_(run),
        acceptor_(std::move(acceptor)),
        key_(gateway::gatewayKey(code)),
        upstream_(upstream),
        limits_(limits) {}

  void start() {
    acceptEach(acceptor_, [this](tcp::socket socket) { admit(std::move(socket)); });
  }
  void stop() {
    error_code ignored;
    acceptor_.close(ignored);
    pending_.closeAll();
  }

  void leavePending(PendingSet<RelayHandshake>::Handle h) { pending_.leave(h); }
  const tunnelConfig& upstream() const { return upstream_; }
  const RunContext& run() const { return run_; }
  const TunnelRelayLimits& limits() const { return limits_; }
  ProofFailures& proofFailures() { return failures_; }
  // A blocking dial on a thread of its own; false when none is to be had (over the cap,
  // or the system has none).
  bool startDial(std::function<void()> work) {
    if (dials_.running() >= kMaxRelayUpstreamDials) return false;
    try {
      dials_.start(std::move(work));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void admit(tcp::socket socket) {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_v4()) return;
    std::uint32_t address = peer.address().to_v4().to_uint();
    // Closed before a nonce is drawn or a byte read: an address that keeps guessing the code
    // gets no answer to a guess while it waits, and costs the gateway nothing more.
    if (failures_.refused(address)) return;
    RelayNonce nonce;
    if (::RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return;  // closes the socket
    auto conn = std::make_shared<RelayHandshake>(*this, std::move(socket), address, key_, nonce);
    conn->start(pending_.admit(conn));
  }

  const RunContext& run_;
  tcp::acceptor acceptor_;
  RelayKey key_;
  tunnelConfig upstream_;
  TunnelRelayLimits limits_;
  PendingSet<RelayHandshake> pending_{kMaxPendingRelayConnections};
  ProofFailures failures_{kProofFailureAddresses};
  // Declared last, so joined first: a dial ends at once when the run has stopped, and what
  // it posts to the loop then is dropped with the loop.
  ThreadGroup dials_;
};

void RelayHandshake::readStep() {
  client_.async_read_some(asio::buffer(buffer_.data(), reader_.wanted()),
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            if (ec || self->closed_) return self->close();
                            self->reader_.feed({self->buffer_.data(), n});
                            switch (self->reader_.state()) {
                              case RelayHandshakeReader::State::kNeedNonce:
                              case RelayHandshakeReader::State::kNeedProof:
                                return self->readStep();
                              case RelayHandshakeReader::State::kSendNonce:
                                return asio::async_write(
                                    self->client_, asio::buffer(self->reader_.gatewayNonce()),
                                    [self](const error_code& e, std::size_t) { self->onNonceWritten(e); });
                              case RelayHandshakeReader::State::kProven:
                                return self->proven();
                              case RelayHandshakeReader::State::kRejected:
                                self->server_.proofFailures().failed(self->peer_);
                                return self->close();
                            }
                          });
}

void RelayHandshake::onNonceWritten(const error_code& ec) {
  if (ec || closed_) return close();
  reader_.nonceSent();
  readStep();
}

void RelayHandshake::proven() {
  // From here the peer knows the code: it no longer counts against the cap, and its
  // remaining handshake time goes to reaching the tunnel server.
  if (pending_) server_.leavePending(*std::exchange(pending_, std::nullopt));
  server_.proofFailures().proven(peer_);
  connectUpstream();
}

void RelayHandshake::connectUpstream() {
  const tunnelConfig& t = server_.upstream();
  if (t.Host.empty() || t.Port <= 0 || t.Port > 65535) return close();
  // The dialer's lookup and connect block, so they run on a thread of the server's, within
  // the connect limit; close() (the handshake's deadline, the run's end) stops them at once.
  auto dial = RunContext::childOf(server_.run());
  if (!dial) return close();
  dial_ = std::move(*dial);
  auto work = [self = shared_from_this(), dial = dial_, host = t.Host, port = t.Port,
               limit = server_.limits().upstreamConnect, loop = client_.get_executor()]() mutable {
    auto dialled = std::make_shared<Result<UniqueFd>>(dialTcp(*dial, host, port, limit));
    // The handshake travels back with the result: it is only ever let go of on the loop.
    asio::post(loop, [self = std::move(self), dialled] { self->onUpstream(std::move(*dialled)); });
  };
  if (!server_.startDial(std::move(work))) return close();
}

void RelayHandshake::onUpstream(Result<UniqueFd> dialled) {
  dial_.reset();
  if (!dialled || closed_) return close();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(dialled->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return close();
  error_code ec;
  upstream_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), dialled->get(), ec);
  if (ec) return close();
  dialled->release();  // the socket owns it now
  asio::async_write(client_, asio::buffer(kRelayAck, sizeof kRelayAck),
                    [self = shared_from_this()](const error_code& e, std::size_t) { self->onAckWritten(e); });
}

void RelayHandshake::onAckWritten(const error_code& ec) {
  if (ec || closed_) return close();
  closed_ = true;  // this object's part is over; the sockets move to the relay
  deadline_.cancel();
  // SSH packets are small and interactive; keep-alive notices a peer that vanished without
  // a FIN, which would otherwise hold the relay open for good. The dialer has set both on
  // the upstream connection already.
  setTcpKeepAlive(client_.native_handle(), kTcpKeepAliveIdle);
  (void)proxyStreams(std::move(client_), std::move(upstream_), nullptr);
}

void RelayHandshake::close() {
  if (pending_) server_.leavePending(*std::exchange(pending_, std::nullopt));
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  deadline_.cancel();
  if (dial_) dial_->stop();
  upstream_.close(ignored);
  client_.close(ignored);
}

}  // namespace

Status runGatewayTunnel(const RunContext& ctx, const std::string& code, const runtimeConfig& cfg,
                        const TunnelRelayLimits& limits) {
  asio::io_context io(1);
  auto acceptor = listenAllIPv4(io, gateway::kDefaultTunnelPort);
  if (!acceptor) return Error::wrap("网关隧道端口启动失败：", acceptor.error());
  RelayServer server(ctx, std::move(*acceptor), code, cfg.State.Tunnel, limits);
  server.start();
  // The relayed tunnels end with the run too: the loop stops, and destroying it closes
  // every socket and pipe it still holds.
  StopWatch watch(io, ctx, [&] {
    server.stop();
    io.stop();
  });
  io.run();
  return ctx.error();
}

}  // namespace halvane
