#pragma once

// Processes and ports for tests: a started program whose output goes to files, the one
// run-to-completion helper, loopback port helpers, a polling wait and a scoped change of
// this process's own environment.
//
// Failures to set a test up (a program that cannot be started, a file that cannot be
// made) throw std::runtime_error: GoogleTest reports the text and ends the test, and the
// destructors still stop whatever was started.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace halvane::test {

class TempDir;

// Environment changes for a child: a value sets the variable, nullopt removes it. DISPLAY and
// WAYLAND_DISPLAY are never inherited, only set here, so no test opens a window by accident.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct ProcessSpec {
  // argv[0] is an absolute path or a program name looked up in PATH.
  std::vector<std::string> argv{};
  EnvOverrides env{};
  // Standard input: /dev/null by default; with stdinText, a pipe that delivers the
  // text and then end of input; with holdStdin, a pipe that stays open until
  // closeStdin() or the end of the TestProcess (writeStdin() adds to it).
  std::optional<std::string> stdinText{};
  bool holdStdin = false;
  std::string workDir{};    // empty: the test's own working directory
  std::string outputDir{};  // where NAME.stdout and NAME.stderr go; empty: a TempDir of its own
  std::string name = "process";
  // The child gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG), so a
  // test binary that is killed outright leaves nothing running. Turn off for a process
  // started from a short-lived thread.
  bool endWithStartingThread = true;
  // Print the ends of stdout and stderr at destruction when the test has failed.
  bool showOutputOnFailure = true;
};

// A started program. Destruction stops it by its pid (SIGTERM, then SIGKILL after a
// grace period) and reaps it; when the test has failed, the ends of its outputs are
// printed to help find out why.
class TestProcess {
 public:
  explicit TestProcess(ProcessSpec launch);
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return spec_.name; }

  // The exit status once the process has ended within the timeout: the exit code, or
  // 128 + the signal number for a process killed by a signal (the shell's convention).
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  bool running();
  std::optional<int> exitStatus() const { return status_; }

  void sendSignal(int signal);
  // SIGTERM, up to `grace` for the process to end, then SIGKILL; returns the status.
  int terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

  void writeStdin(std::string_view text);
  void closeStdin();

  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }
  std::string stdoutText() const;
  std::string stderrText() const;

  enum class Stream { kStdout, kStderr };
  // True once `needle` appears in the stream; false at the timeout or when the process
  // ended without writing it.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     Stream stream = Stream::kStdout);

 private:
  void reapIfEnded();
  void dumpOutputsIfTestFailed() const;

  ProcessSpec spec_;
  std::unique_ptr<TempDir> ownOutputDir_;
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  UniqueFd pidFd_;  // readable once the child has ended
  UniqueFd stdinFd_;
  std::optional<int> status_;
  std::jthread stdinWriter_;
};

struct CommandResult {
  std::optional<int> status{};  // nullopt: still running at the timeout (then killed)
  std::string out{};
  std::string err{};
};

// Runs a program to its end and collects its outputs.
CommandResult runCommand(ProcessSpec launch, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port that was free on 127.0.0.1 a moment ago (the kernel's choice).
int freeLoopbackPort();

// A TCP socket on 127.0.0.1:port (0: a free port of the kernel's choice) with SO_REUSEADDR,
// listening with the given backlog; a backlog below 0 leaves it bound and not listening, a
// port that refuses connections. Throws when the port cannot be had.
struct LoopbackListener {
  UniqueFd fd;
  int port = 0;
};
LoopbackListener listenOnLoopback(int port = 0, int backlog = 16);

// True once a TCP connect to host:port succeeds within the timeout.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Threads and open descriptors of a running process, from /proc (0 once it is gone).
int threadCount(pid_t pid);
int fdCount(pid_t pid);

// Polls cond every 20 ms until it holds; false when it still did not at the limit.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets a variable of this process's own environment for one scope and puts the old value
// (or its absence) back after, for code under test that reads it in-process. Children get
// theirs through ProcessSpec::env instead.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace halvane::test
