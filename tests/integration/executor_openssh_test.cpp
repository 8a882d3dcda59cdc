// The executor driven by the real OpenSSH client, through the test harness.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "executor/limits.h"
#include "executor_test_support.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sanitizers.h"
#include "test_process.h"

namespace halvane::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool connectRefused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Children of pid that have ended but were not reaped.
int zombieChildren(pid_t pid) {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == pid && state == 'Z') ++zombies;
  }
  return zombies;
}

UniqueFd connectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Whether the peer has closed the connection; reads (and drops) whatever it sent before.
bool closedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// Keys and a running harness shared by the cases that leave it running.
class ExecutorOpenSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    makeKeyPair(dir_->file("host"));
    makeKeyPair(dir_->file("access"));
    makeKeyPair(dir_->file("other"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    harness_ = std::make_unique<ExecutorHarness>(dir_->file("host"), dir_->file("access.pub"), kUser);
    writeKnownHosts(dir_->file("known_hosts"), harness_->port(), dir_->file("host.pub"));
    client_ = SshClient{dir_->file("access"), dir_->file("known_hosts"), harness_->port(), kUser};
  }

  // The client run to its end with input, then end of input, on its standard input; a
  // client still running at the limit is stopped and has no status.
  CommandResult ssh(const std::string& remote, std::string_view input = {},
                    std::vector<std::string> extra = {}, std::chrono::milliseconds limit = 30s) {
    ProcessSpec launch{.argv = client_.command(extra, remote), .name = "ssh"};
    if (!input.empty()) launch.stdinText = std::string(input);
    return runCommand(std::move(launch), limit);
  }

  static TempDir* dir_;
  std::unique_ptr<ExecutorHarness> harness_;
  SshClient client_;
};
TempDir* ExecutorOpenSsh::dir_ = nullptr;

TEST_F(ExecutorOpenSsh, CommandsReportStatusWithSeparateStreams) {
  struct Case {
    std::string command, input;
    int status;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"true", "", 0, "", ""},
      {"cat; echo end", "data\nmore", 0, "data\nmoreend\n", ""},  // input, then end-of-file
      {"echo \"$0\"", "", 0, "/bin/sh\n", ""},
      // Only the three standard streams reach the command. `ls` lists its own table, so
      // nothing races with a program still starting: the streams plus the directory that
      // `ls` opened, which takes the lowest free number.
      {"exec ls /proc/self/fd", "", 0, "0\n1\n2\n3\n", ""},
      {"halvane-internal-ping", "", 0, "HV_SSH_READY\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = ssh(c.command, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ExecutorOpenSsh, PingMatchesOnlyTheExactWord) {
  for (std::string command : {" halvane-internal-ping", "halvane-internal-ping ", "halvane-internal-pingx"}) {
    SCOPED_TRACE("[" + command + "]");
    auto r = ssh(command);
    EXPECT_EQ(r.status, 127);  // the shell's "not found"
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ExecutorOpenSsh, SelfKilledCommandReportsAllOnesWithoutSignalMessage) {
  auto r = ssh("echo before; kill -9 $$", {}, {"-v"});
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.status, 255);
  // The client prints the received 4294967295 as -1; without any exit-status it
  // would print nothing of the kind.
  EXPECT_THAT(r.err, HasSubstr("Exit status -1"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("exit-signal")));
}

TEST_F(ExecutorOpenSsh, DirectoryCheck) {
  const std::string base = dir_->file("dirs");
  const std::string odd = base + "/with blank 'single' \"double\" $x";
  std::filesystem::create_directories(odd);
  std::ofstream(base + "/file") << "x";
  std::filesystem::create_directory_symlink(odd, base + "/link");
  struct Case {
    std::string name, command;
    int status;
  } cases[] = {
      {"directory with blanks and quotes", "halvane-internal-dir " + encodeBase64URL(odd), 0},
      {"symlink to directory", "halvane-internal-dir " + encodeBase64URL(base + "/link"), 0},
      {"surrounding blanks trimmed", "halvane-internal-dir   " + encodeBase64URL(odd) + " \t", 0},
      {"regular file", "halvane-internal-dir " + encodeBase64URL(base + "/file"), 44},
      {"missing path", "halvane-internal-dir " + encodeBase64URL(base + "/missing"), 44},
      {"empty text", "halvane-internal-dir ", 44},
      {"padding", "halvane-internal-dir " + encodeBase64URL("/tmp") + "==", 44},
      {"standard alphabet", "halvane-internal-dir " + encodeBase64URL("/tm\xfb\xff") + "+/", 44},
      {"NUL inside the path", "halvane-internal-dir " + encodeBase64URL(std::string("/tmp\0/x", 7)), 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ssh(c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");  // the check writes nothing
  }
}

TEST_F(ExecutorOpenSsh, WrongUserOrWrongKeyIsRefused) {
  struct Case {
    std::string name, user, key;
  } cases[] = {
      {"other user", "someone-else", dir_->file("access")},
      {"user differing in case", "Halvane-Tester", dir_->file("access")},
      {"other key", kUser, dir_->file("other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshClient client{c.key, dir_->file("known_hosts"), harness_->port(), c.user};
    auto r =
        runCommand({.argv = client.command({}, "touch " + dir_->file("should-not-exist")), .name = "ssh"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.err, HasSubstr("Permission denied (publickey)"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_->file("should-not-exist")));
}

TEST_F(ExecutorOpenSsh, StdioForwardingRefusedWhileSessionOnSameConnectionWorks) {
  const std::string control = dir_->file("control");
  auto master = std::async(std::launch::async, [&] {
    return ssh("sleep 1.5; echo master-done", {}, {"-M", "-S", control, "-o", "ControlPersist=no"});
  });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control); }, 10s));

  auto forward = ssh("", {}, {"-S", control, "-W", "127.0.0.1:9"});
  EXPECT_EQ(forward.status, 255);
  EXPECT_THAT(forward.err, HasSubstr("refused"));

  auto second = ssh("echo second", {}, {"-S", control});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "second\n");

  auto first = master.get();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "master-done\n");
  EXPECT_THAT(first.err, HasSubstr("open failed: unknown channel type: only session channels are supported"));
}

TEST_F(ExecutorOpenSsh, RefusedRequestsChangeNothing) {
  // A shell request (no command) is refused.
  auto shell = ssh("", {}, {"-T"});
  EXPECT_EQ(shell.status, 255);
  EXPECT_THAT(shell.err, HasSubstr("shell request failed"));
  // An env request is refused and the variable does not reach the command.
  auto env = ssh("echo \"[$HALVANE_TEST_VAR]\"", {}, {"-o", "SetEnv=HALVANE_TEST_VAR=set"});
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.out, "[]\n");
  // A blank command is refused; the channel closes without running anything.
  auto blank = ssh(" \t ");
  EXPECT_EQ(blank.status, 255);
  EXPECT_THAT(blank.err, HasSubstr("exec request failed"));
}

TEST_F(ExecutorOpenSsh, FiftyCommandsInParallel) {
  constexpr int kCount = 50;
  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < kCount; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return ssh("sleep 0.5; echo " + std::to_string(i) + "; exit " + std::to_string(i % 7), {}, {}, 60s);
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    auto r = runs[i].get();
    EXPECT_EQ(r.status, i % 7) << "command " << i << ": " << r.err;
    EXPECT_EQ(r.out, std::to_string(i) + "\n");
  }
}

TEST_F(ExecutorOpenSsh, CommandsShortOfDescriptorsFailAloneAndHonestly) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  // A harness with a hard limit of 64 descriptors and more concurrent commands than that
  // allows. A command that cannot get its pipes fails as one that cannot be started: 127
  // and the reason, and it did not run. Every other one runs and reports normally; no
  // connection is dropped, and the executor serves again once the burst is over.
  harness_ = std::make_unique<ExecutorHarness>(dir_->file("host"), dir_->file("access.pub"), kUser, 64);
  writeKnownHosts(dir_->file("known_hosts"), harness_->port(), dir_->file("host.pub"));
  client_.port = harness_->port();

  constexpr int kCount = 60;
  std::vector<std::future<CommandResult>> runs;
  auto marker = [&](int i) { return dir_->file("short-" + std::to_string(i)); };
  for (int i = 0; i < kCount; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return ssh("touch '" + marker(i) + "'; sleep 0.3; echo ran", {}, {}, 90s);
    }));
  }
  int refused = 0;
  for (int i = 0; i < kCount; ++i) {
    auto r = runs[i].get();
    SCOPED_TRACE("command " + std::to_string(i));
    ASSERT_TRUE(r.status.has_value());
    if (r.status == 0) {
      EXPECT_EQ(r.out, "ran\n");
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 127) << r.err;
    EXPECT_THAT(r.err, HasSubstr("connector failed to start command: "));
    EXPECT_THAT(r.err, HasSubstr("Too many open files"));
    EXPECT_FALSE(std::filesystem::exists(marker(i))) << "reported as not started, yet it ran";
  }
  std::cout << "[ short    ] " << refused << " of " << kCount << " commands could not start\n";
  auto after = ssh("echo after");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "after\n");
}

// Connections that never authenticate (here: never even speak) hold a bounded number of
// threads: a newcomer over the cap closes the oldest, and the last ones are closed at the
// authentication time limit. A client that authenticates still gets in meanwhile.
TEST_F(ExecutorOpenSsh, SilentConnectionsAreCappedAndClosedAtTheAuthenticationLimit) {
  const pid_t pid = harness_->pid();
  const int baseline = threadCount(pid);
  constexpr int kSilent = 300;
  const int cap = static_cast<int>(kExecutorMaxUnauthenticated);
  std::vector<UniqueFd> silent;
  int most = baseline;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(connectLoopback(harness_->port()));
    ASSERT_TRUE(silent.back().valid()) << "connection " << i;
    if (i % 10 == 0) most = std::max(most, threadCount(pid));
  }
  const auto lastConnected = std::chrono::steady_clock::now();
  auto closedCount = [&] {
    int n = 0;
    for (const auto& fd : silent) n += closedByPeer(fd.get()) ? 1 : 0;
    return n;
  };
  // All but the newest few were closed at once to make room.
  EXPECT_TRUE(eventually(
      [&] {
        most = std::max(most, threadCount(pid));
        return closedCount() >= kSilent - cap;
      },
      5s))
      << closedCount() << " of " << kSilent << " closed";
  // At most the cap wait for authentication, and as many again may be ending.
  EXPECT_LE(most, baseline + 2 * cap + 2) << "threads with " << kSilent << " silent connections";

  // The cap is full of silent connections, and a real client still runs its command.
  auto r = ssh("echo through");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through\n");

  // The rest are closed at the time limit, not before and not much after.
  EXPECT_FALSE(closedByPeer(silent.back().get()));
  EXPECT_TRUE(eventually([&] { return closedCount() == kSilent; }, kExecutorAuthTimeout + 3s))
      << closedCount() << " of " << kSilent << " closed";
  EXPECT_GE(std::chrono::steady_clock::now() - lastConnected, kExecutorAuthTimeout - 1s);
  EXPECT_TRUE(eventually([&] { return threadCount(pid) <= baseline + 1; }, 5s))
      << threadCount(pid) << " threads, " << baseline << " before";
}

TEST_F(ExecutorOpenSsh, StreamsDataBothWaysIntact) {
  std::string data(24 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    auto v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  auto r = ssh("cat", data, {}, 60s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
}

TEST_F(ExecutorOpenSsh, CommandEndingBeforeItsInputStillReports) {
  // The command stops reading after 5 bytes of a large input: no hang, no failure.
  auto early = ssh("head -c 5; exit 4", std::string(8 << 20, 'x'), {}, 20s);
  EXPECT_TRUE(early.status.has_value());  // ended before the limit
  EXPECT_EQ(early.status, 4);
  EXPECT_EQ(early.out, "xxxxx");
  // A client that never ends its input still gets the status once the command is done.
  auto open = runCommand({.argv = client_.command({}, "echo done"), .holdStdin = true, .name = "ssh"}, 20s);
  EXPECT_TRUE(open.status.has_value());
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.out, "done\n");
}

TEST_F(ExecutorOpenSsh, CommandOutlivesItsClientAndIsReaped) {
  const std::string started = dir_->file("outlive-started"), finished = dir_->file("outlive-finished");
  // The client is killed while the command sleeps; the command is neither signalled
  // nor left as a zombie.
  auto r = ssh("touch '" + started + "'; sleep 1.5; touch '" + finished + "'", {}, {}, 1s);
  EXPECT_FALSE(r.status.has_value());  // still running at the limit
  EXPECT_TRUE(std::filesystem::exists(started));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(finished); }, 10s));
  EXPECT_TRUE(eventually([&] { return zombieChildren(harness_->pid()) == 0; }, 5s));
}

TEST_F(ExecutorOpenSsh, StopRefusesNewConnectionsWhileRunningCommandCompletes) {
  const std::string started = dir_->file("stop-started");
  auto running = std::async(std::launch::async,
                            [&] { return ssh("touch '" + started + "'; sleep 1; echo done; exit 7"); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 10s));

  ::kill(harness_->pid(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return connectRefused(harness_->port()); }, 5s));

  auto r = running.get();
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace
}  // namespace halvane::test
