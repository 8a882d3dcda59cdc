#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "descriptors_short.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "sanitizers.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

// Runs argv with input, returns its output and how it ended.
std::pair<std::string, ProcessExit> run(const std::vector<std::string>& argv, const std::string& input = {}) {
  auto child = spawnProcess(argv);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  if (!input.empty()) {
    EXPECT_EQ(::write(child->stdinPipe.get(), input.data(), input.size()), ssize_t(input.size()));
  }
  child->stdinPipe.reset();
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{child->stdoutPipe.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);
    ssize_t n = ::read(child->stdoutPipe.get(), buf, sizeof buf);
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  pollfd p{child->exitFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);  // the exit descriptor wakes a poll loop
  auto e = child->tryWait();
  EXPECT_TRUE(e.has_value());
  return {out, e.value_or(ProcessExit{})};
}

TEST(ExecutorProcess, ExitCodesSignalsAndStreams) {
  auto [out, e] = run({"/bin/sh", "-c", "cat; exit 3"}, "input");
  EXPECT_EQ(out, "input");
  EXPECT_TRUE(e.known && e.exited);
  EXPECT_EQ(e.code, 3);

  auto [out2, killed] = run({"/bin/sh", "-c", "kill -KILL $$"});
  EXPECT_TRUE(killed.known);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.code, SIGKILL);
}

TEST(ExecutorProcess, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  // Whatever the parent ignores or blocks, the child starts clean: a shell that
  // inherited SIG_IGN for SIGPIPE would loop on EPIPE instead of ending.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // A descriptor the parent left inheritable must not reach the child either. `ls`
  // lists its own table, so the result is not racing with a starting program: it holds
  // the three streams plus the directory `ls` opened, which takes the lowest free number.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 40);
  EXPECT_GE(leaked, 40);
  auto [fds, e1] = run({"/bin/ls", "-1", "/proc/self/fd"});
  ::close(leaked);
  auto [status, e2] = run({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, old);
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << status;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ExecutorProcess, MissingProgramIsAnError) {
  auto child = spawnProcess({"/nonexistent/program"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().isNotFound());
}

TEST(ExecutorProcess, AnArgumentWithANulIsNotStarted) {
  // exec would run "echo hi" and drop the rest.
  auto child = spawnProcess({"/bin/sh", "-c", std::string("echo hi\0; echo there", 20)});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("NUL"), std::string::npos) << child.error().message();
}

using test::DescriptorsShort;

TEST(ExecutorProcess, ChildStartedWithOnlyItsPipesFreeIsStillWaitedFor) {
  // Six free descriptors take the three pipes. The command then runs; it must not be
  // reported as one that could not start only because its exit descriptor found no slot.
  const std::string ran = ::testing::TempDir() + "child-started-when-short";
  ::unlink(ran.c_str());
  Result<ChildProcess> child = Error("not started");
  {
    DescriptorsShort shortOf(6);
    child = spawnProcess({"/bin/sh", "-c", "touch '" + ran + "'; exit 5"});
  }
  ASSERT_TRUE(child) << child.error().message();
  child->stdinPipe.reset();
  ASSERT_GE(child->exitFd(), 0);
  pollfd p{child->exitFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto e = child->tryWait();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->exited);
  EXPECT_EQ(e->code, 5);
  EXPECT_EQ(::access(ran.c_str(), F_OK), 0);
  ::unlink(ran.c_str());
}

TEST(ExecutorProcess, TooFewDescriptorsForThePipesIsAnErrorAndNothingRuns) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  const std::string ran = ::testing::TempDir() + "child-never-started";
  ::unlink(ran.c_str());
  Result<ChildProcess> child = Error("not started");
  {
    DescriptorsShort shortOf(5);
    child = spawnProcess({"/bin/sh", "-c", "touch '" + ran + "'"});
  }
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "pipe: Too many open files");
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
}

TEST(ExecutorProcess, ReaperStartedWhileShortOfDescriptorsStillReaps) {
  if (test::kSanitizerBuild) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  // A reaper first needed while no descriptor is free starts without its wake-up pipe, and
  // waits with nothing to watch. A child handed over later must still be collected (and the
  // process must still be able to end).
  {
    DescriptorsShort shortOf(0);
    EXPECT_EQ(reaperPendingCount(), 0u);  // starts the reaper
  }
  std::this_thread::sleep_for(100ms);
  auto child = spawnProcess({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(child);
  { ChildProcess dropped = std::move(*child); }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reaperPendingCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reaperPendingCount(), 0u);
}

TEST(ExecutorProcess, DroppedChildIsReapedWithoutSignal) {
  auto child = spawnProcess({"/bin/sh", "-c", "sleep 0.3; exit 0"});
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  { ChildProcess dropped = std::move(*child); }  // handed to the reaper while it runs
  EXPECT_EQ(::kill(pid, 0), 0);                  // still running: not signalled
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reaperPendingCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reaperPendingCount(), 0u);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid no longer names a zombie
}

}  // namespace
}  // namespace halvane
