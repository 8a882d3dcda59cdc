#include "test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "executor_test_support.h"

extern char** environ;

namespace halvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// How much of each output a failed test prints: the end is where the reason usually is.
constexpr size_t kFailureDumpBytes = 4096;
constexpr auto kOutputPollInterval = std::chrono::milliseconds(20);
constexpr auto kStdinPollInterval = std::chrono::milliseconds(50);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<std::string> childEnvironment(const EnvOverrides& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // A connector started without a code opens its window when it finds a desktop; tests run
  // on a developer's desktop too, so a display reaches a child only when the test sets one.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  for (const auto& [name, value] : overrides) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The program's path as execve needs it, searched in the child's PATH: after fork only
// async-signal-safe calls are allowed, and a PATH search is not one.
std::string resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("program not found in PATH: " + name);
}

// write() on a pipe whose reader is gone raises SIGPIPE, which would end the whole test
// binary. The signal is blocked for this thread during the write and a pending one is
// taken away again, so the write just fails with EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t written = ::write(fd, data, size);
  int savedErrno = errno;
  if (written < 0 && errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
  return written;
}

// Writes all of data unless the reader goes away or stop is requested; false then.
bool writeAll(int fd, std::string_view data, std::stop_token stop = {}) {
  while (!data.empty()) {
    if (stop.stop_requested()) return false;
    ssize_t n = writeWithoutSigpipe(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(kStdinPollInterval.count()));
      continue;
    }
    return false;
  }
  return true;
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::string tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

namespace {
int procEntries(pid_t pid, const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
}  // namespace

int threadCount(pid_t pid) {
  return procEntries(pid, "task");
}
int fdCount(pid_t pid) {
  return procEntries(pid, "fd");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TestProcess::TestProcess(ProcessSpec launch) : spec_(std::move(launch)) {
  if (spec_.argv.empty()) throw std::runtime_error("TestProcess: empty argv");
  std::string outDir = spec_.outputDir;
  if (outDir.empty()) {
    ownOutputDir_ = std::make_unique<TempDir>();
    outDir = ownOutputDir_->path();
  }
  stdoutPath_ = outDir + "/" + spec_.name + ".stdout";
  stderrPath_ = outDir + "/" + spec_.name + ".stderr";

  const std::vector<std::string> env = childEnvironment(spec_.env);
  const std::string program = resolveProgram(spec_.argv[0], env);
  std::vector<char*> argvPtrs, envPtrs;
  for (auto& a : spec_.argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  UniqueFd out(::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd err(::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || !err) fail("cannot create output files in " + outDir);
  UniqueFd childStdin;
  if (spec_.stdinText || spec_.holdStdin) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    childStdin.reset(fds[0]);
    stdinFd_.reset(fds[1]);
    ::fcntl(stdinFd_.get(), F_SETFL, O_NONBLOCK);
  } else {
    childStdin.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!childStdin) fail("open /dev/null");
  }
  // exec's failure travels back through this pipe; a successful exec closes it empty.
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) fail("pipe2");
  UniqueFd execRead(execPipe[0]), execWrite(execPipe[1]);

  const pid_t parent = ::getpid();
  const char* workDir = spec_.workDir.empty() ? nullptr : spec_.workDir.c_str();
  const bool endWithThread = spec_.endWithStartingThread;
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to execve: other threads of the test
    // binary may have held locks at the fork.
    if (endWithThread) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    // The test binary may ignore SIGPIPE or block signals; the program under test must
    // start with the defaults, as it would from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (::dup2(childStdin.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) e = errno;
    // Descriptors the test binary opened without close-on-exec must not leak in.
    if (e == 0) ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (e == 0 && workDir != nullptr && ::chdir(workDir) != 0) e = errno;
    if (e == 0) {
      ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
      e = errno;
    }
    (void)!::write(execWrite.get(), &e, sizeof e);
    ::_exit(127);
  }
  pid_ = pid;
  execWrite.reset();
  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(execRead.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  pidFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    errno = execErrno;
    fail("cannot start " + program);
  }

  if (spec_.stdinText && spec_.holdStdin) {
    writeAll(stdinFd_.get(), *spec_.stdinText);
  } else if (spec_.stdinText) {
    // A thread feeds the text, so a program that reads its input late cannot block the
    // test; the thread owns the descriptor and its close is the end of input.
    stdinWriter_ = std::jthread([fd = stdinFd_.release(), text = *spec_.stdinText](std::stop_token stop) {
      writeAll(fd, text, stop);
      ::close(fd);
    });
  }
}

TestProcess::~TestProcess() {
  if (stdinWriter_.joinable()) {
    stdinWriter_.request_stop();
  }
  if (pid_ > 0 && !status_) terminate();
  if (stdinWriter_.joinable()) stdinWriter_.join();
  closeStdin();
  dumpOutputsIfTestFailed();
}

void TestProcess::reapIfEnded() {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = statusOf(st);
}

std::optional<int> TestProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    reapIfEnded();
    if (status_ || pid_ <= 0) return status_;
    int left = remainingMs(deadline);
    if (left == 0) return std::nullopt;
    if (pidFd_) {
      pollfd p{pidFd_.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::usleep(5000);
    }
  }
}

bool TestProcess::running() {
  reapIfEnded();
  return pid_ > 0 && !status_;
}

void TestProcess::sendSignal(int signal) {
  reapIfEnded();
  // Never signal a reaped pid: the number may already belong to someone else.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int TestProcess::terminate(std::chrono::milliseconds grace) {
  sendSignal(SIGTERM);
  if (!waitFor(grace)) {
    sendSignal(SIGKILL);
    waitFor(std::chrono::seconds(10));
  }
  return status_.value_or(-1);
}

void TestProcess::writeStdin(std::string_view text) {
  if (!stdinFd_) throw std::runtime_error(spec_.name + ": standard input is not held open");
  writeAll(stdinFd_.get(), text);
}

void TestProcess::closeStdin() {
  stdinFd_.reset();
}

std::string TestProcess::stdoutText() const {
  return readFile(stdoutPath_);
}
std::string TestProcess::stderrText() const {
  return readFile(stderrPath_);
}

bool TestProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, Stream stream) {
  const auto deadline = Clock::now() + timeout;
  const std::string& path = stream == Stream::kStdout ? stdoutPath_ : stderrPath_;
  for (;;) {
    // Whether it ended is asked before reading, so output written just before the end counts.
    bool ended = !running();
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kOutputPollInterval);
  }
}

void TestProcess::dumpOutputsIfTestFailed() const {
  if (!spec_.showOutputOnFailure || !::testing::Test::HasFailure()) return;
  std::cerr << "---- " << spec_.name << " (pid " << pid_ << ", status "
            << (status_ ? std::to_string(*status_) : std::string("?")) << ") stdout:\n"
            << tail(stdoutText(), kFailureDumpBytes) << "\n---- " << spec_.name << " stderr:\n"
            << tail(stderrText(), kFailureDumpBytes) << "\n----\n";
}

CommandResult runCommand(ProcessSpec launch, std::chrono::milliseconds timeout) {
  launch.showOutputOnFailure = false;  // the caller gets the outputs
  TestProcess process(std::move(launch));
  CommandResult result;
  result.status = process.waitFor(timeout);
  if (!result.status) process.terminate(std::chrono::seconds(1));
  result.out = process.stdoutText();
  result.err = process.stderrText();
  return result;
}

LoopbackListener listenOnLoopback(int port, int backlog) {
  LoopbackListener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd) fail("socket");
  int on = 1;
  ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("bind 127.0.0.1:" + std::to_string(port));
  if (backlog >= 0 && ::listen(l.fd.get(), backlog) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  l.port = ntohs(addr.sin_port);
  return l;
}

int freeLoopbackPort() {
  return listenOnLoopback(0, -1).port;
}

bool waitForTcpPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("waitForTcpPort: not an IPv4 address: " + host);
  }
  for (;;) {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) fail("socket");
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kOutputPollInterval);
  }
}

}  // namespace halvane::test
