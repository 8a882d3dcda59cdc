// The tunnel relay's pieces on loopback: the gateway's handshake reader, the connector's
// dial against a scripted gateway, and the splice relay between two TCP connections.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/limits.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/constants.h"
#include "gateway/protocol/relay_handshake.h"
#include "gateway/server/splice_relay.h"
#include "gateway/server/tunnel_relay.h"
#include "gtest/gtest.h"
#include "netns.h"
#include "test_process.h"
#include "test_run.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

RelayNonce nonceOf(unsigned char fill) {
  RelayNonce n;
  n.fill(fill);
  return n;
}

// Feeds bytes in the pieces given; the reader must end in the expected state.
TEST(GatewayRelayHandshake, ReaderTakesExactlyWhatEachStepNeeds) {
  const RelayKey key = gateway::gatewayKey("ABCDEF");
  const RelayNonce connector = nonceOf(0x11);
  const RelayNonce gateway = nonceOf(0x22);
  const RelayProof good = relayProof(key, connector, gateway);
  RelayProof altered = good;
  altered[31] ^= 0x01;
  // A proof recorded on another connection (another gateway nonce) must not pass here.
  const RelayProof replayed = relayProof(key, connector, nonceOf(0x23));
  const RelayProof otherCode = relayProof(gateway::gatewayKey("ABCDEG"), connector, gateway);

  struct Case {
    const char* name;
    RelayProof proof;
    std::size_t piece;  // bytes per feed
    RelayHandshakeReader::State want;
  } cases[] = {
      {"whole", good, 64, RelayHandshakeReader::State::kProven},
      {"byte by byte", good, 1, RelayHandshakeReader::State::kProven},
      {"odd pieces", good, 7, RelayHandshakeReader::State::kProven},
      {"last byte altered", altered, 64, RelayHandshakeReader::State::kRejected},
      {"replayed", replayed, 64, RelayHandshakeReader::State::kRejected},
      {"other code", otherCode, 5, RelayHandshakeReader::State::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHandshakeReader r(key, gateway);
    // The connector's nonce followed by bytes that belong to the next step: they must not
    // be taken before the gateway's nonce has gone out.
    Bytes first(kRelayNonceBytes + kRelayProofBytes);
    std::memcpy(first.data(), connector.data(), kRelayNonceBytes);
    std::memcpy(first.data() + kRelayNonceBytes, c.proof.data(), kRelayProofBytes);
    std::size_t used = 0;
    while (r.state() == RelayHandshakeReader::State::kNeedNonce) {
      used += r.feed({first.data() + used, std::min(c.piece, first.size() - used)});
    }
    ASSERT_EQ(used, kRelayNonceBytes);
    EXPECT_EQ(r.state(), RelayHandshakeReader::State::kSendNonce);
    EXPECT_EQ(r.wanted(), 0u);
    EXPECT_EQ(r.feed({first.data() + used, 1}), 0u);  // nothing is read while the nonce is owed
    r.nonceSent();
    while (r.state() == RelayHandshakeReader::State::kNeedProof) {
      used += r.feed({first.data() + used, std::min(c.piece, first.size() - used)});
    }
    EXPECT_EQ(used, first.size());
    EXPECT_EQ(r.state(), c.want);
    EXPECT_EQ(r.wanted(), 0u);
  }
}

// A TCP listener on an ephemeral loopback port.
struct Listener {
  UniqueFd fd;
  int port = 0;
  Listener() {
    auto l = test::listenOnLoopback();
    fd = std::move(l.fd);
    port = l.port;
  }
  UniqueFd accept() { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

bool readFull(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// How a scripted gateway answers one connector.
enum class Gateway { kAcknowledge, kWrongAck, kCloseAfterProof, kSilentAfterNonce };

TEST(GatewayRelayDial, HandshakeOutcomes) {
  struct Case {
    const char* name;
    const char* gatewayCode;
    Gateway behaviour;
    bool wantStream;
  } cases[] = {
      {"same code, typed differently", "ab-cd-ef", Gateway::kAcknowledge, true},
      {"wrong code", "ABCDEG", Gateway::kCloseAfterProof, false},
      {"unknown acknowledgement", "ABCDEF", Gateway::kWrongAck, false},
      {"gateway closes", "ABCDEF", Gateway::kCloseAfterProof, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::thread gateway([&] {
      UniqueFd conn = l.accept();
      RelayHandshakeReader reader(gateway::gatewayKey(c.gatewayCode), nonceOf(0x5a));
      unsigned char buf[64];
      while (reader.wanted() > 0) {
        ssize_t n = ::recv(conn.get(), buf, reader.wanted(), 0);
        if (n <= 0) return;
        reader.feed({buf, static_cast<std::size_t>(n)});
        if (reader.state() == RelayHandshakeReader::State::kSendNonce) {
          ::send(conn.get(), reader.gatewayNonce().data(), kRelayNonceBytes, MSG_NOSIGNAL);
          reader.nonceSent();
        }
      }
      if (reader.state() != RelayHandshakeReader::State::kProven || c.behaviour == Gateway::kCloseAfterProof)
        return;
      ::send(conn.get(), c.behaviour == Gateway::kWrongAck ? "NO" : "OK", 2, MSG_NOSIGNAL);
      // The relayed stream: echo one message back.
      unsigned char msg[5];
      if (readFull(conn.get(), msg, sizeof msg)) ::send(conn.get(), msg, sizeof msg, MSG_NOSIGNAL);
    });

    test::TestRun ctx;
    auto got = gateway::dialTunnelRelay(ctx, relayConfig{"127.0.0.1", 32146, l.port, "  AB-CD-EF ", ""});
    if (c.wantStream) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // The deadline is gone and nothing of the stream was eaten by the handshake.
      ASSERT_EQ(::send(got->get(), "hello", 5, MSG_NOSIGNAL), 5);
      pollfd p{got->get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      unsigned char back[5];
      ASSERT_TRUE(readFull(got->get(), back, sizeof back));
      EXPECT_EQ(std::memcmp(back, "hello", 5), 0);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "手机网关认证失败");
    }
    gateway.join();
  }
}

TEST(GatewayRelayDial, SilentGatewayIsCutAtTheHandshakeLimit) {
  Listener l;
  UniqueFd held;
  std::thread gateway([&] {
    held = l.accept();
    unsigned char nonce[kRelayNonceBytes];
    if (readFull(held.get(), nonce, sizeof nonce)) ::send(held.get(), nonce, sizeof nonce, MSG_NOSIGNAL);
    // ...and never acknowledges.
  });
  test::TestRun ctx;
  auto start = Clock::now();
  auto got = gateway::dialTunnelRelay(ctx, relayConfig{"127.0.0.1", 32146, l.port, "ABCDEF", ""});
  auto took = Clock::now() - start;
  gateway.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "手机网关认证失败");
  EXPECT_GE(took, kRelayHandshakeTimeout - 100ms);
  EXPECT_LT(took, kRelayHandshakeTimeout + 1500ms);
}

// The gateway's relay serving in a network namespace of its own (its port is fixed), with
// its tunnel server on that namespace's loopback.
class RelayInNamespace {
 public:
  RelayInNamespace(const test::TestNetwork& net, int tunnelPort, TunnelRelayLimits limits) {
    runtimeConfig cfg;
    cfg.State.Tunnel.Host = "127.0.0.1";
    cfg.State.Tunnel.Port = tunnelPort;
    thread_ = std::thread([this, name = net.name(0), cfg, limits] {
      try {
        test::ThreadInNamespace in(name);
        ended_ = runGatewayTunnel(ctx_, "ABCDEF", cfg, limits);
      } catch (const std::exception& e) {
        ended_ = Error(e.what());
      }
    });
  }
  ~RelayInNamespace() { stop(); }

  // How long the serving took to end after the stop.
  std::chrono::steady_clock::duration stop() {
    const auto start = Clock::now();
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
    return Clock::now() - start;
  }
  const std::optional<Status>& ended() const { return ended_; }

 private:
  test::TestRun ctx_;
  std::optional<Status> ended_;
  std::thread thread_;
};

// The connector's side of one relay attempt, from inside the namespace: its stream and how
// long the handshake took.
struct Attempt {
  Result<UniqueFd> stream = Error("not tried");
  Clock::duration took{};
};

Attempt attemptRelay(test::TestNetwork& net) {
  return net.in(0, [] {
    Attempt a;
    if (!test::waitForTcpPort(gateway::kDefaultTunnelPort, 5s)) {
      a.stream = Error("the relay never listened");
      return a;
    }
    test::TestRun ctx;
    const auto start = Clock::now();
    a.stream = gateway::dialTunnelRelay(
        ctx, relayConfig{"127.0.0.1", 32146, gateway::kDefaultTunnelPort, "abcdef", ""});
    a.took = Clock::now() - start;
    return a;
  });
}

int keepAliveIdleSeconds(int fd) {
  int idle = -1;
  socklen_t len = sizeof idle;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) != 0) return -1;
  return idle;
}

int portOf(const sockaddr_in& a) {
  return ntohs(a.sin_port);
}

// The descriptor of this process whose TCP socket has these local and peer ports, or -1.
int socketWithPorts(int localPort, int peerPort) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (e->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || local.sin_family != AF_INET)
      continue;
    if (portOf(local) == localPort && portOf(peer) == peerPort) found = fd;
  }
  ::closedir(d);
  return found;
}

// A tunnel server whose listen queue is full drops the gateway's SYN, as an unreachable
// host does: the gateway gives up at its connect limit, not at the kernel's (minutes), and
// the run's stop ends a dial in progress at once.
TEST(GatewayTunnelRelay, UpstreamThatNeverAnswersEndsAtTheConnectLimit) {
  test::TestNetwork net(1);
  struct Silent {
    test::LoopbackListener listener;
    std::vector<UniqueFd> queued;
  };
  Silent silent = net.in(0, [] {
    Silent s{test::listenOnLoopback(0, 0), {}};
    // The one place in the queue is taken (never accepted); later SYNs find it full.
    for (int i = 0; i < 2; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(s.listener.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
      s.queued.push_back(std::move(fd));
    }
    return s;
  });

  {
    RelayInNamespace relay(net, silent.listener.port, TunnelRelayLimits{.upstreamConnect = 1s});
    Attempt a = attemptRelay(net);
    ASSERT_FALSE(a.stream.ok());
    EXPECT_EQ(a.stream.error().message(), "手机网关认证失败");
    EXPECT_GE(a.took, 1s - 100ms);
    EXPECT_LT(a.took, 3s) << "the relay waited past its connect limit";
    EXPECT_LT(relay.stop(), 1s);
    ASSERT_TRUE(relay.ended());
    EXPECT_TRUE(relay.ended()->error().isCancelled()) << relay.ended()->error().message();
  }
  {
    // At the default limit the dial is still going when the run stops.
    RelayInNamespace relay(net, silent.listener.port, TunnelRelayLimits{});
    std::thread connector([&] { (void)attemptRelay(net); });
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(relay.stop(), 1s);
    connector.join();
  }
}

// Both sides of a relayed connection notice a peer that vanished without a FIN at the
// dialler's keep-alive, not the kernel's default of two hours.
TEST(GatewayTunnelRelay, RelayedConnectionsProbeAtTheDiallersKeepAlive) {
  test::TestNetwork net(1);
  test::LoopbackListener server = net.in(0, [] { return test::listenOnLoopback(); });
  RelayInNamespace relay(net, server.port, TunnelRelayLimits{});
  Attempt a = attemptRelay(net);
  ASSERT_TRUE(a.stream.ok()) << a.stream.error().message();
  UniqueFd upstreamEnd(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(upstreamEnd.valid());
  sockaddr_in connector{}, gatewayUpstream{};
  socklen_t len = sizeof connector;
  ASSERT_EQ(::getsockname(a.stream->get(), reinterpret_cast<sockaddr*>(&connector), &len), 0);
  len = sizeof gatewayUpstream;
  ASSERT_EQ(::getpeername(upstreamEnd.get(), reinterpret_cast<sockaddr*>(&gatewayUpstream), &len), 0);

  const int toClient = socketWithPorts(gateway::kDefaultTunnelPort, portOf(connector));
  const int toServer = socketWithPorts(portOf(gatewayUpstream), server.port);
  ASSERT_GE(toClient, 0);
  ASSERT_GE(toServer, 0);
  const int want = static_cast<int>(kTcpKeepAliveIdle.count());
  EXPECT_TRUE(test::eventually([&] { return keepAliveIdleSeconds(toClient) == want; }, 2s))
      << keepAliveIdleSeconds(toClient);
  EXPECT_EQ(keepAliveIdleSeconds(toServer), want);
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Both directions at once, each larger than the pipes and socket buffers, must arrive
// byte for byte; the end of one side ends the whole relay and frees its descriptors.
TEST(GatewaySpliceRelay, CopiesBothWaysAndEndsWithEitherSide) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const std::size_t before = openDescriptors();
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    // left <-> [a relay b] <-> right
    tcp::socket left(io), right(io), a(io), b(io);
    left.connect({asio::ip::address_v4::loopback(), port});
    acceptor.accept(a);
    right.connect({asio::ip::address_v4::loopback(), port});
    acceptor.accept(b);
    bool ended = false;
    ASSERT_TRUE(proxyStreams(std::move(a), std::move(b), [&] { ended = true; }).ok());
    std::thread loop([&] { io.run(); });

    std::mt19937 rng(7);
    Bytes toRight(5 << 20), toLeft(3 << 20);
    for (auto& x : toRight) x = static_cast<unsigned char>(rng());
    for (auto& x : toLeft) x = static_cast<unsigned char>(rng());
    Bytes gotRight(toRight.size()), gotLeft(toLeft.size());
    int l = left.native_handle(), r = right.native_handle();
    std::thread w1([&] { ::send(l, toRight.data(), toRight.size(), MSG_NOSIGNAL); });
    std::thread w2([&] { ::send(r, toLeft.data(), toLeft.size(), MSG_NOSIGNAL); });
    EXPECT_TRUE(readFull(r, gotRight.data(), gotRight.size()));
    EXPECT_TRUE(readFull(l, gotLeft.data(), gotLeft.size()));
    w1.join();
    w2.join();
    EXPECT_TRUE(gotRight == toRight);
    EXPECT_TRUE(gotLeft == toLeft);

    // No half-close: when the left side ends, the right side sees the end too.
    ::shutdown(l, SHUT_WR);
    unsigned char byte;
    EXPECT_EQ(::recv(r, &byte, 1, 0), 0);
    loop.join();  // the relay's last handlers have run and nothing holds the loop
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace halvane
