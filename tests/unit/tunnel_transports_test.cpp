// The ways to the tunnel server: their order, the failure line, the endpoint address, the
// pinned host key, and the direct connect's limits against loopback listeners.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "core/keys.h"
#include "gateway/client/tunnel_relay_dial.h"
#include "gtest/gtest.h"
#include "test_process.h"
#include "test_run.h"
#include "tunnel/host_key.h"
#include "tunnel/keepalive.h"
#include "tunnel/limits.h"
#include "tunnel/session.h"
#include "tunnel/transports.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TunnelTransports, AttemptListFollowsTheSavedRelay) {
  test::TestRun ctx;
  runtimeConfig direct;
  auto ways = tunnelAttempts(ctx, direct);
  ASSERT_EQ(ways.size(), 2u);
  EXPECT_EQ(ways[0].name, "SSH 直连");
  EXPECT_EQ(ways[1].name, "HTTPS 443 隧道");

  // A closed loopback port: the gateway way fails to open and is the only line.
  auto closed = test::listenOnLoopback(0, -1);
  runtimeConfig relayed;
  relayed.State.Relay = relayConfig{"127.0.0.1", 32146, closed.port, "code", "phone"};
  ways = tunnelAttempts(ctx, relayed);
  ASSERT_EQ(ways.size(), 1u);
  EXPECT_EQ(ways[0].name, "手机网关");
  auto handshake = [](TunnelStream) -> Result<TunnelClient> { return Error("unreachable"); };

  // Until the gateway plugs its way in, a relayed device fails with a line, not a crash.
  setGatewayTunnelDial(nullptr);
  auto got = dialTunnelSSHVia(ways, handshake);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "手机网关失败：此版本尚不支持经手机网关连接");

  setGatewayTunnelDial(&gateway::dialTunnelRelay);
  got = dialTunnelSSHVia(ways, handshake);
  setGatewayTunnelDial(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("手机网关失败：无法连接手机网关：dial tcp 127.0.0.1:", 0), 0u)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("；"), std::string::npos);
}

// A way that opens a stream (a pipe end stands in for the connection) or fails.
tunnelAttempt fakeWay(std::string name, std::optional<std::string> dialError, std::vector<std::string>* log) {
  return {name, [=]() -> Result<TunnelStream> {
            log->push_back("dial " + name);
            if (dialError) return Error(*dialError);
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe");
            ::close(fds[1]);
            return TunnelStream{UniqueFd(fds[0]), std::make_shared<std::string>(name)};
          }};
}

TEST(TunnelTransports, FailureLinesInOrderJoinedByFullWidthSemicolon) {
  struct Case {
    std::string name;
    std::optional<std::string> firstDial, secondDial;
    bool firstHandshakeFails, secondHandshakeFails;
    std::string wantError;  // empty: the second... or first way succeeds
    std::vector<std::string> wantLog;
  } cases[] = {
      {"both ways fail to open",
       "dial tcp 1.2.3.4:22: connection refused",
       "HTTPS 隧道建立失败：timeout",
       false,
       false,
       "SSH 直连失败：dial tcp 1.2.3.4:22: connection refused；HTTPS 443 隧道失败：HTTPS "
       "隧道建立失败：timeout",
       {"dial SSH 直连", "dial HTTPS 443 隧道"}},
      {"first opens but its handshake fails",
       std::nullopt,
       "no way",
       true,
       false,
       "SSH 直连 SSH 握手失败：handshake of SSH 直连；HTTPS 443 隧道失败：no way",
       {"dial SSH 直连", "handshake SSH 直连", "dial HTTPS 443 隧道"}},
      {"first blocked, second succeeds: no failure at all",
       "blocked",
       std::nullopt,
       false,
       false,
       "",
       {"dial SSH 直连", "dial HTTPS 443 隧道", "handshake HTTPS 443 隧道"}},
      {"first succeeds: the second is never tried",
       std::nullopt,
       std::nullopt,
       false,
       false,
       "",
       {"dial SSH 直连", "handshake SSH 直连"}},
      {"both handshakes fail",
       std::nullopt,
       std::nullopt,
       true,
       true,
       "SSH 直连 SSH 握手失败：handshake of SSH 直连；HTTPS 443 隧道 SSH 握手失败：handshake of HTTPS 443 "
       "隧道",
       {"dial SSH 直连", "handshake SSH 直连", "dial HTTPS 443 隧道", "handshake HTTPS 443 隧道"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::vector<tunnelAttempt> ways = {fakeWay("SSH 直连", c.firstDial, &log),
                                       fakeWay("HTTPS 443 隧道", c.secondDial, &log)};
    auto got = dialTunnelSSHVia(ways, [&](TunnelStream s) -> Result<TunnelClient> {
      std::string name = *static_cast<std::string*>(s.keeper.get());
      log.push_back("handshake " + name);
      if ((name == "SSH 直连" && c.firstHandshakeFails) ||
          (name == "HTTPS 443 隧道" && c.secondHandshakeFails)) {
        return Error("handshake of " + name);
      }
      return TunnelClient{std::move(s), nullptr};
    });
    EXPECT_EQ(log, c.wantLog);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

// A refusal of the device's credentials on any way makes the whole failure one, whatever
// the other way did: the run then asks the service whether the device still exists.
TEST(TunnelTransports, ACredentialsRefusalOnAnyWayMarksTheFailure) {
  struct Case {
    const char* name;
    Error first, second;
    bool wantRefused;
  };
  const Error refused("Access denied", credentialsRefusedCode());
  const Error other("connection refused");
  const Case cases[] = {
      {"the key refused on the first way", refused, other, true},
      {"the credentials refused on the second way", other, Error::wrap("HTTPS 隧道：", refused), true},
      {"no refusal", other, other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tunnelAttempt> ways = {{"a", [&]() -> Result<TunnelStream> { return c.first; }},
                                       {"b", [&]() -> Result<TunnelStream> { return c.second; }}};
    auto got = dialTunnelSSHVia(ways, [](TunnelStream) -> Result<TunnelClient> { return Error("unused"); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(isCredentialsRefused(got.error()), c.wantRefused) << got.error().message();
  }
}

TEST(TunnelHostKey, PinnedCheckComparesTheWholeKey) {
  auto pinnedKey = generateSigner("pinned");
  auto otherKey = generateSigner("other");
  ASSERT_TRUE(pinnedKey.ok() && otherKey.ok());
  std::string line = authorizedKey(pinnedKey->signer) + " comment@host";
  auto pinned = pinnedHostKey(line);
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  EXPECT_EQ(pinned->typeName, "ssh-ed25519");
  EXPECT_EQ(hostKeyAlgorithmsFor(pinned->typeName), "ssh-ed25519");

  auto samePublic = parseAuthorizedKey(authorizedKey(pinnedKey->signer));
  ASSERT_TRUE(samePublic.ok());
  EXPECT_TRUE(pinned->check(*samePublic).ok());
  EXPECT_TRUE(pinned->check(pinnedKey->signer).ok());  // a private key presents its public half

  auto refused = pinned->check(otherKey->signer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Halvane SSH 主机密钥不匹配，已阻止连接");
  EXPECT_FALSE(pinned->check(SshKey()).ok());

  for (std::string bad : {"", "   ", "ssh-ed25519", "ssh-ed25519 AAAA", "not a key at all"}) {
    EXPECT_FALSE(pinnedHostKey(bad).ok()) << bad;
  }
}

TEST(TunnelHostKey, AlgorithmsOffered) {
  EXPECT_EQ(hostKeyAlgorithmsFor("ssh-ed25519"), "ssh-ed25519");
  EXPECT_EQ(hostKeyAlgorithmsFor("ecdsa-sha2-nistp256"), "ecdsa-sha2-nistp256");
  EXPECT_EQ(hostKeyAlgorithmsFor("ssh-rsa"), "rsa-sha2-512,rsa-sha2-256");
}

TEST(TunnelKeepalive, ProbeScheduleAndDeadPath) {
  auto t0 = Clock::time_point{} + seconds(1000);
  KeepaliveSchedule k(t0);
  using Step = KeepaliveSchedule::Step;
  EXPECT_EQ(k.onTimer(t0), Step::kWait);
  EXPECT_EQ(k.onTimer(t0 + seconds(59)), Step::kWait);
  EXPECT_EQ(k.onTimer(t0 + seconds(60)), Step::kSend);  // the first probe 60 s after the start
  EXPECT_TRUE(k.outstanding());
  EXPECT_EQ(k.onTimer(t0 + seconds(61)), Step::kWait);
  k.onAnswer();  // a success or a failure reply alike
  EXPECT_EQ(k.onTimer(t0 + seconds(120)), Step::kSend);
  // Unanswered when the next one is due: the path is dead.
  EXPECT_EQ(k.onTimer(t0 + seconds(179)), Step::kWait);
  EXPECT_EQ(k.onTimer(t0 + seconds(180)), Step::kDead);

  // After a long pause (a sleeping machine), an answered probe is followed by a fresh one
  // with a full interval for its own answer.
  KeepaliveSchedule late(t0);
  EXPECT_EQ(late.onTimer(t0 + seconds(60)), Step::kSend);
  late.onAnswer();
  EXPECT_EQ(late.onTimer(t0 + seconds(3600)), Step::kSend);
  EXPECT_EQ(late.due(), t0 + seconds(3660));
}

// A loopback listener whose accept queue is full: further connects get no answer to their
// SYN, as with a server behind a firewall that drops packets.
struct SilentListener {
  UniqueFd listener;
  std::vector<UniqueFd> fillers;
  int port = 0;
  SilentListener() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
};

TEST(TunnelDirectDial, ConnectLimitAndStop) {
  SilentListener silent;
  {
    test::TestRun ctx;
    auto start = Clock::now();
    auto got = dialDirect(ctx, "127.0.0.1", silent.port);
    auto took = Clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().isTimeout()) << got.error().message();
    EXPECT_GE(took, kDirectConnectTimeout - milliseconds(100));
    EXPECT_LT(took, kDirectConnectTimeout + seconds(1));
  }
  {
    // A stop during the connect ends it at once.
    test::TestRun ctx;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      ctx.stop();
    });
    auto start = Clock::now();
    auto got = dialDirect(ctx, "127.0.0.1", silent.port);
    stopper.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().isCancelled()) << got.error().message();
    EXPECT_LT(Clock::now() - start, seconds(1));
  }
  {
    test::TestRun ctx;
    ctx.stop();
    auto got = dialDirect(ctx, "127.0.0.1", silent.port);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().isCancelled());
  }
}

TEST(TunnelDirectDial, ConnectsWithKeepAliveAndReportsRefusal) {
  test::TestRun ctx;
  UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::listen(listener.get(), 4);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);

  auto got = dialDirect(ctx, "::1", port);
  ASSERT_TRUE(got.ok()) << got.error().message();
  int on = 0, idle = 0;
  socklen_t optLen = sizeof on;
  ::getsockopt(got->fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, &optLen);
  ::getsockopt(got->fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &optLen);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 30);

  // The resolver would see "::1" and connect.
  auto cut = dialDirect(ctx, std::string("::1\0.invalid", 12), port);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().message().find("NUL"), std::string::npos) << cut.error().message();

  listener.reset();
  auto refused = dialDirect(ctx, "::1", port);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "dial tcp [::1]:" + std::to_string(port) + ": connect: Connection refused");
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

TEST(TunnelSession, UnusableHostKeyFailsBeforeAnyConnection) {
  // A listener the session would reach if it tried: it must stay untouched.
  auto listener = test::listenOnLoopback();

  for (std::string key : {"", "ssh-ed25519 not-base64!"}) {
    SCOPED_TRACE(key);
    test::TestRun ctx;
    runtimeConfig cfg;
    cfg.State.Tunnel = {"127.0.0.1", listener.port, "user", 40000, key};
    int lines = 0;
    Error err = runTunnel(
        ctx, nullptr, [&](const std::string&) { ++lines; }, cfg);
    EXPECT_EQ(err.message().rfind("服务器主机密钥无效：", 0), 0u) << err.message();
    EXPECT_EQ(lines, 0);
    pollfd pending{listener.fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);  // nobody connected
  }
}

}  // namespace
}  // namespace halvane
