// Protocol-level cases no OpenSSH command line can produce, driven by a libssh client
// (our patched build): the executor's answers to individual requests, the client
// identification compiled into the library, and the keepalive additions of our patch
// against OpenSSH's sshd.
#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/keys.h"
#include "core/run_context.h"
#include "executor/limits.h"
#include "executor/local_ssh.h"
#include "executor_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ssh/handles.h"
#include "test_process.h"
#include "test_run.h"

namespace halvane::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

UniqueFd listenLoopback(int& port) {
  auto l = test::listenOnLoopback();
  port = l.port;
  return std::move(l.fd);
}

// A blocking client session, authenticated with the key in keyFile: to 127.0.0.1:port, or
// over a connected socket the session takes (socket, port ignored).
SshSessionPtr connectClient(int port, const std::string& user, const std::string& keyFile,
                            UniqueFd socket = UniqueFd()) {
  auto s = newSshSession();
  if (!s) return nullptr;
  unsigned int p = static_cast<unsigned int>(port);
  long timeoutSeconds = 10;
  ssh_options_set(s->get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s->get(), SSH_OPTIONS_PORT, &p);
  ssh_options_set(s->get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s->get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
  if (socket) {
    socket_t fd = socket.release();  // closed by the session
    ssh_options_set(s->get(), SSH_OPTIONS_FD, &fd);
  }
  if (ssh_connect(s->get()) != SSH_OK) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(keyFile.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return nullptr;
  SshKeyPtr owned(key);
  if (ssh_userauth_publickey(s->get(), nullptr, key) != SSH_AUTH_SUCCESS) return nullptr;
  return std::move(*s);
}

// A session channel with its exit status recorded as it arrives.
struct ExecChannel {
  explicit ExecChannel(ssh_session s) : channel(ssh_channel_new(s)) {
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      static_cast<ExecChannel*>(self)->status = status;
    };
    ssh_set_channel_callbacks(channel.get(), &callbacks);
  }
  ~ExecChannel() { ssh_remove_channel_callbacks(channel.get(), &callbacks); }

  // Standard output up to the peer's EOF.
  std::string readAll() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = ssh_channel_read_timeout(channel.get(), buf, sizeof buf, 0, 10000)) > 0) out.append(buf, n);
    return out;
  }
  // Waits for the peer's close, so that anything sent before it has been processed.
  // Reads return at once after the peer's EOF without handling further packets, so the
  // session's packets are pumped through an event instead.
  bool waitClosed() {
    ssh_session s = ssh_channel_get_session(channel.get());
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, s);
    for (int i = 0; i < 100 && !ssh_channel_is_closed(channel.get()); ++i) ssh_event_dopoll(ev, 100);
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    return ssh_channel_is_closed(channel.get());
  }

  SshChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  std::optional<int> status;
};

class ExecutorLibssh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    makeKeyPair(dir_->file("host"));
    makeKeyPair(dir_->file("access"));
    harness_ = new ExecutorHarness(dir_->file("host"), dir_->file("access.pub"), kUser);
  }
  static void TearDownTestSuite() {
    delete harness_;
    delete dir_;
  }

  void SetUp() override {
    session_ = connectClient(harness_->port(), kUser, dir_->file("access"));
    ASSERT_TRUE(session_);
  }

  static TempDir* dir_;
  static ExecutorHarness* harness_;
  SshSessionPtr session_;
};
TempDir* ExecutorLibssh::dir_ = nullptr;
ExecutorHarness* ExecutorLibssh::harness_ = nullptr;

TEST_F(ExecutorLibssh, ServerIdentification) {
  EXPECT_STREQ(ssh_get_serverbanner(session_.get()), "SSH-2.0-Halvane-Connector");
}

TEST_F(ExecutorLibssh, NonSessionChannelRefusedWithReasonAndText) {
  SshChannelPtr forward(ssh_channel_new(session_.get()));
  EXPECT_EQ(ssh_channel_open_forward(forward.get(), "127.0.0.1", 9, "127.0.0.1", 1), SSH_ERROR);
  EXPECT_THAT(sshErrorText(session_.get()), HasSubstr("error (3) only session channels are supported"));

  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), "echo ok"), SSH_OK);
  EXPECT_EQ(ch.readAll(), "ok\n");
  EXPECT_TRUE(ch.waitClosed());
  EXPECT_EQ(ch.status, 0);
}

TEST_F(ExecutorLibssh, OtherRequestsFailAndOnlyTheFirstExecRuns) {
  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_request_pty(ch.channel.get()), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_shell(ch.channel.get()), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_subsystem(ch.channel.get(), "sftp"), SSH_ERROR);
  // The channel is still open and serves its first exec.
  ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), "sleep 0.3; echo one; exit 5"), SSH_OK);
  EXPECT_EQ(ssh_channel_request_exec(ch.channel.get(), "echo two"), SSH_ERROR);
  EXPECT_EQ(ch.readAll(), "one\n");
  EXPECT_TRUE(ch.waitClosed());
  EXPECT_EQ(ch.status, 5);
}

TEST_F(ExecutorLibssh, BlankExecClosesTheChannelWithoutStatus) {
  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_request_exec(ch.channel.get(), " \t "), SSH_ERROR);
  EXPECT_TRUE(ch.waitClosed());
  EXPECT_FALSE(ch.status.has_value());
}

TEST_F(ExecutorLibssh, SignalEndedCommandReportsAllOnes) {
  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), "kill -TERM $$"), SSH_OK);
  EXPECT_TRUE(ch.waitClosed());
  ASSERT_TRUE(ch.status.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(*ch.status), 4294967295u);
}

TEST_F(ExecutorLibssh, KeepaliveAgainstTheExecutorReportsItsRefusal) {
  ssh_session s = session_.get();
  EXPECT_EQ(ssh_keepalive_result(s, 0), SSH_ERROR);  // nothing sent yet
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  EXPECT_EQ(ssh_keepalive_result(s, 5000), SSH_KEEPALIVE_DENIED);
  // The executor refuses global requests; a forward request after a keepalive gets
  // its own reply rather than the probe's, and the next one is sent again.
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  EXPECT_EQ(ssh_channel_listen_forward(s, "127.0.0.1", 0, nullptr), SSH_ERROR);
  EXPECT_EQ(ssh_keepalive_result(s, 0), SSH_KEEPALIVE_DENIED);
  EXPECT_EQ(ssh_channel_cancel_forward(s, "127.0.0.1", 1), SSH_ERROR);
}

// What a writer saw of one channel's window: the largest while the command still read, and
// everything the executor took.
struct WindowSeen {
  std::uint32_t largestWhileRead = 0;
  std::size_t sent = 0;
};

// Writes as far as the window allows until the command has read its share (toRead) and the
// window has stayed shut for a second since (a slow machine may pause the reading command
// longer than that before it is done).
WindowSeen writeUntilShut(ssh_channel ch, std::size_t toRead) {
  ssh_session s = ssh_channel_get_session(ch);
  SshEventPtr ev(ssh_event_new());
  ssh_event_add_session(ev.get(), s);
  std::vector<char> block(64 * 1024, 'x');
  WindowSeen seen;
  auto shutSince = std::chrono::steady_clock::now();
  const auto giveUp = shutSince + 60s;
  while (std::chrono::steady_clock::now() < giveUp && ssh_channel_is_open(ch)) {
    std::uint32_t window = ssh_channel_window_size(ch);
    if (seen.sent < toRead) seen.largestWhileRead = std::max(seen.largestWhileRead, window);
    if (window > 0) {
      int n = ssh_channel_write(ch, block.data(), std::min<std::uint32_t>(window, block.size()));
      if (n <= 0) break;
      seen.sent += static_cast<std::size_t>(n);
      shutSince = std::chrono::steady_clock::now();
      continue;
    }
    if (seen.sent > toRead && std::chrono::steady_clock::now() - shutSince > 1s) break;
    if (ssh_event_dopoll(ev.get(), 100) == SSH_ERROR) break;
  }
  ssh_event_remove_session(ev.get(), s);
  return seen;
}

constexpr std::size_t kWindowBase = 1280000;
constexpr std::size_t kWindowCap = 8u << 20;
constexpr std::size_t kWindowBudget = 16u << 20;
constexpr std::size_t kReadThenStop = 8u << 20;
constexpr const char* kReadThenStopCommand = "head -c 8388608 >/dev/null; sleep 30";

// Writes to a command that reads everything until the window has grown to want or upTo
// bytes have gone (a minute at most); the largest window seen, and in sentOut the bytes
// sent. A window grows only when its reader has kept up, so the writer sends two fifths of
// the largest window and then waits for the executor to open it again: a writer that never
// paused would outrun the reader of a slow (sanitizer) build, and the window would rightly
// stay as it is.
std::uint32_t writeToGrow(ssh_channel ch, std::uint32_t want, std::size_t upTo,
                          std::size_t* sentOut = nullptr) {
  ssh_session s = ssh_channel_get_session(ch);
  SshEventPtr ev(ssh_event_new());
  ssh_event_add_session(ev.get(), s);
  std::vector<char> block(64 * 1024, 'x');
  std::uint32_t largest = 0;
  std::size_t sent = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (largest < want && sent < upTo && std::chrono::steady_clock::now() < giveUp &&
         ssh_channel_is_open(ch)) {
    std::uint32_t window = ssh_channel_window_size(ch);
    largest = std::max(largest, window);
    const std::uint32_t keep = largest / 5 * 3;
    if (window <= keep) {
      if (ssh_event_dopoll(ev.get(), 100) == SSH_ERROR) break;
      continue;
    }
    int n = ssh_channel_write(ch, block.data(), std::min<std::uint32_t>(window - keep, block.size()));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ssh_event_remove_session(ev.get(), s);
  if (sentOut != nullptr) *sentOut = sent;
  return largest;
}

// The window a channel grants grows past the library's 1.28 MB while the command keeps
// up, which a long path needs; once the command stops reading, what the executor accepts
// is still bounded (the 8 MiB cap, plus the command's pipe and one chunk in flight). The
// growth is shown with a writer that lets the reader keep up, then the bound with one that
// writes all the window allows.
TEST_F(ExecutorLibssh, InputWindowGrowsWhileReadAndStaysBoundedWhenNot) {
  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), kReadThenStopCommand), SSH_OK);
  std::size_t sentWhileGrowing = 0;
  const std::uint32_t grown =
      writeToGrow(ch.channel.get(), kWindowBase + 1, kReadThenStop, &sentWhileGrowing);
  EXPECT_GT(grown, kWindowBase);
  ASSERT_LT(sentWhileGrowing, kReadThenStop);
  WindowSeen seen = writeUntilShut(ch.channel.get(), kReadThenStop - sentWhileGrowing);
  ASSERT_TRUE(ssh_channel_is_open(ch.channel.get()));
  EXPECT_LE(std::max(grown, seen.largestWhileRead), kWindowCap);
  const std::size_t sent = sentWhileGrowing + seen.sent;
  ASSERT_GT(sent, kReadThenStop) << "the command did not get its share within 60 s";
  EXPECT_LE(sent - kReadThenStop, kWindowCap + 256 * 1024);
}

// A channel opens with the window it keeps while its reader keeps up. A smaller first window
// made the first bytes draw an adjustment of their own just ahead of the answer to them: two
// small packets in a row, the second held by any Nagle sender between the two ends.
TEST_F(ExecutorLibssh, AChannelOpensWithItsWholeWindowAndItsFirstBytesDrawNoAdjustment) {
  ExecChannel ch(session_.get());
  ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
  EXPECT_EQ(ssh_channel_window_size(ch.channel.get()), kWindowBase);
  ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), "cat"), SSH_OK);
  ASSERT_EQ(ssh_channel_write(ch.channel.get(), "hello\n", 6), 6);
  // The echo comes after the executor has taken the bytes: any adjustment for them would
  // have been sent before it.
  char buf[16];
  ASSERT_EQ(ssh_channel_read_timeout(ch.channel.get(), buf, sizeof buf, 0, 10000), 6);
  EXPECT_EQ(ssh_channel_window_size(ch.channel.get()), kWindowBase - 6);
}

// A grown window stays with its channel (a reader that stops may still fill it), so growth
// comes out of one budget for the whole process: two channels at the cap leave a third only
// the rest, and a channel that is gone gives its share back.
TEST_F(ExecutorLibssh, ChannelsShareOneWindowBudgetAndAClosedOneGivesItsShareBack) {
  constexpr std::uint32_t kNearCap = 6u << 20;
  std::vector<std::unique_ptr<ExecChannel>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<ExecChannel>(session_.get()));
    ASSERT_EQ(ssh_channel_open_session(readers.back()->channel.get()), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(readers.back()->channel.get(), "cat >/dev/null"), SSH_OK);
  }
  ssh_channel first = readers[0]->channel.get(), second = readers[1]->channel.get(),
              third = readers[2]->channel.get();
  const std::uint32_t grownFirst = writeToGrow(first, kNearCap, SIZE_MAX);
  const std::uint32_t grownSecond = writeToGrow(second, kNearCap, SIZE_MAX);
  ASSERT_GE(grownFirst, kNearCap);
  ASSERT_GE(grownSecond, kNearCap);
  // What the first two took is theirs while they last: the third cannot pass the rest.
  const std::size_t left = kWindowBudget - (grownFirst - kWindowBase) - (grownSecond - kWindowBase);
  EXPECT_LE(writeToGrow(third, kWindowCap, 64u << 20), kWindowBase + left);

  ssh_channel_close(first);
  ASSERT_TRUE(readers[0]->waitClosed());
  EXPECT_GE(writeToGrow(third, kNearCap, SIZE_MAX), kNearCap);
}

// Our key exchange offer waits for the client's, so that it carries the acknowledgement the
// client's next packet may be waiting for. A client that waits for our offer before sending
// its own must still get it, shortly after our identification, not at the handshake limit:
// also when its own identification comes only after that wait is over (a long path).
TEST_F(ExecutorLibssh, AClientThatWaitsForOurKeyExchangeOfferGetsIt) {
  for (auto identifyAfter : {0ms, 100ms}) {
    SCOPED_TRACE(identifyAfter.count());
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(harness_->port()));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::this_thread::sleep_for(identifyAfter);
    const std::string banner = "SSH-2.0-Waiting\r\n";
    ASSERT_EQ(::write(fd.get(), banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));

    // Our identification line, then the first packet: length (4), padding length (1), type.
    std::string got;
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    auto packetStart = std::string::npos;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto eol = got.find("\r\n"); eol != std::string::npos) {
        packetStart = eol + 2;
        if (got.size() >= packetStart + 6) break;
      }
      pollfd pf{fd.get(), POLLIN, 0};
      if (::poll(&pf, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "the executor closed the connection";
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(packetStart, std::string::npos) << "no identification";
    ASSERT_GE(got.size(), packetStart + 6) << "no key exchange offer within 5 s";
    EXPECT_EQ(got.substr(0, packetStart), "SSH-2.0-Halvane-Connector\r\n");
    constexpr int kKexinit = 20;
    EXPECT_EQ(static_cast<unsigned char>(got[packetStart + 5]), kKexinit);
  }
}

// The connector's way in, in this process: a socket pair per connection, served as a TCP
// connection is, up to the cap on open connections; past it a connection is refused until
// one ends.
TEST(ExecutorSocketPair, ServesConnectionsUpToItsCap) {
  TempDir dir;
  makeKeyPair(dir.file("host"));
  makeKeyPair(dir.file("access"));
  auto host = parsePrivateKey(readFile(dir.file("host")));
  auto access = parseAuthorizedKey(readFile(dir.file("access.pub")));
  ASSERT_TRUE(host.ok() && access.ok());
  test::TestRun ctx;
  auto server = startLocalSSH(ctx, *host, *access, kUser);
  ASSERT_TRUE(server.ok()) << server.error().message();

  std::vector<SshSessionPtr> clients;
  for (std::size_t i = 0; i < kExecutorMaxConnections; ++i) {
    auto fd = (*server)->openConnection();
    ASSERT_TRUE(fd.ok()) << "connection " << i << ": " << fd.error().message();
    clients.push_back(connectClient(0, kUser, dir.file("access"), std::move(*fd)));
    ASSERT_TRUE(clients.back()) << "connection " << i;
  }
  auto over = (*server)->openConnection();
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().message(), HasSubstr("limit"));

  {
    ExecChannel ch(clients.front().get());
    ASSERT_EQ(ssh_channel_open_session(ch.channel.get()), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(ch.channel.get(), "echo over a pair"), SSH_OK);
    EXPECT_EQ(ch.readAll(), "over a pair\n");
    EXPECT_TRUE(ch.waitClosed());
    EXPECT_EQ(ch.status, 0);
  }
  clients.pop_back();  // its connection ends: a place is free again
  EXPECT_TRUE(eventually([&] { return (*server)->connectionCount() < kExecutorMaxConnections; }, 5s));
  auto again = (*server)->openConnection();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(connectClient(0, kUser, dir.file("access"), std::move(*again)));

  // Once the run stops no connection is taken.
  ctx.stop();
  EXPECT_FALSE((*server)->openConnection().ok());
}

TEST(LibsshBuild, ClientIdentification) {
  int port = 0;
  UniqueFd listener = listenLoopback(port);
  std::thread client([port] {
    auto s = newSshSession();
    unsigned int p = static_cast<unsigned int>(port);
    long timeoutSeconds = 5;
    ssh_options_set(s->get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s->get(), SSH_OPTIONS_PORT, &p);
    ssh_options_set(s->get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    ssh_connect(s->get());  // fails once the test closes the connection
  });
  pollfd pf{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 5000), 1);
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::string line;
  char c;
  while (line.size() < 256 && ::read(conn.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  conn.reset();
  client.join();
  EXPECT_EQ(line, "SSH-2.0-Halvane-Connector\r");
}

// OpenSSH's sshd accepts tcpip-forward and refuses keepalive@openssh.com: replies that
// differ show whether each reply reaches the request it answers.
class LibsshKeepaliveAgainstSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    makeKeyPair(dir_.file("host"));
    makeKeyPair(dir_.file("client"));
    std::filesystem::copy_file(dir_.file("client.pub"), dir_.file("authorized_keys"));
    int port = 0;
    { listenLoopback(port); }  // a free port; closed again before sshd binds it
    port_ = port;
    sshd_ = std::make_unique<TestProcess>(
        ProcessSpec{.argv = {"/usr/sbin/sshd",
                             "-D",
                             "-e",
                             "-f",
                             "/dev/null",
                             "-h",
                             dir_.file("host"),
                             "-o",
                             "ListenAddress=127.0.0.1:" + std::to_string(port_),
                             "-o",
                             "PidFile=none",
                             "-o",
                             "AuthorizedKeysFile=" + dir_.file("authorized_keys"),
                             "-o",
                             "StrictModes=no",
                             "-o",
                             "UsePAM=no",
                             "-o",
                             "AllowTcpForwarding=yes",
                             "-o",
                             "PermitRootLogin=prohibit-password"},
                    .name = "sshd"});
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    for (int i = 0; i < 100 && !session_; ++i) {
      std::this_thread::sleep_for(50ms);
      session_ = connectClient(port_, pw->pw_name, dir_.file("client"));
    }
    ASSERT_TRUE(session_) << "sshd did not admit us";
  }
  void TearDown() override { session_.reset(); }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<TestProcess> sshd_;  // stopped by its pid and reaped when the test ends
  SshSessionPtr session_;
};

TEST_F(LibsshKeepaliveAgainstSshd, RepliesReachTheirOwnRequests) {
  ssh_session s = session_.get();
  // Two unanswered probes ahead of the forward request: their refusals must not be
  // taken for the forward's answer.
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  int bound = 0;
  ASSERT_EQ(ssh_channel_listen_forward(s, "127.0.0.1", 0, &bound), SSH_OK) << sshErrorText(s);
  EXPECT_GT(bound, 0);
  EXPECT_EQ(ssh_keepalive_result(s, 0), SSH_KEEPALIVE_DENIED);
  EXPECT_EQ(ssh_channel_cancel_forward(s, "127.0.0.1", bound), SSH_OK) << sshErrorText(s);
}

TEST_F(LibsshKeepaliveAgainstSshd, NonBlockingProbeDoesNotHoldUpForwardRequests) {
  ssh_session s = session_.get();
  ssh_set_blocking(s, 0);
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  EXPECT_EQ(ssh_keepalive_result(s, 0), SSH_AGAIN);  // 0: reads the state only
  // A forward request sent while the probe is unanswered goes out at once and is
  // answered after it, as the peer answers in order.
  int bound = 0;
  int rc = ssh_channel_listen_forward(s, "127.0.0.1", 0, &bound);
  for (int i = 0; i < 200 && rc == SSH_AGAIN; ++i) {
    pollfd p{ssh_get_fd(s), POLLIN, 0};
    ::poll(&p, 1, 50);
    rc = ssh_channel_listen_forward(s, "127.0.0.1", 0, &bound);
  }
  EXPECT_EQ(rc, SSH_OK) << sshErrorText(s);
  EXPECT_EQ(ssh_keepalive_result(s, 0), SSH_KEEPALIVE_DENIED);
  // A probe whose reply never came would not stop the next one from being sent.
  ASSERT_EQ(ssh_keepalive_send(s), SSH_OK);
  EXPECT_EQ(ssh_keepalive_result(s, 5000), SSH_KEEPALIVE_DENIED);
}

}  // namespace
}  // namespace halvane::test
