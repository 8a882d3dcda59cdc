// The tunnel relay's pieces on loopback: the gateway's handshake reader, the connector's
// dial against a scripted gateway, and the splice relay between two TCP connections.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/client/tunnel_relay_dial.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/relay_handshake.h"
#include "gateway/server/splice_relay.h"
#include "gtest/gtest.h"
#include "test_process.h"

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

    RunContext ctx;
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
  RunContext ctx;
  auto start = Clock::now();
  auto got = gateway::dialTunnelRelay(ctx, relayConfig{"127.0.0.1", 32146, l.port, "ABCDEF", ""});
  auto took = Clock::now() - start;
  gateway.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "手机网关认证失败");
  EXPECT_GE(took, kRelayHandshakeTimeout - 100ms);
  EXPECT_LT(took, kRelayHandshakeTimeout + 1500ms);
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
