#include "executor_test_support.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/run_context.h"

namespace halvane::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for the child to end, up to limit; true when it was reaped in time.
bool waitExit(ChildProcess& child, std::chrono::steady_clock::time_point deadline, ProcessExit* out) {
  while (!child.reaped()) {
    if (auto e = child.tryWait()) {
      if (out) *out = *e;
      return true;
    }
    pollfd p{child.exitFd(), POLLIN, 0};
    int t = pollTimeoutMs(deadline);
    if (t == 0) return false;
    ::poll(&p, 1, t);
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/halvane-test.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ProgramResult runProgram(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds limit, bool keepStdinOpen) {
  // A program may exit before taking all of its input; the write must then fail
  // with EPIPE instead of ending the test binary.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  ProgramResult result;
  auto spawned = spawnProcess(argv);
  if (!spawned) {
    result.err = spawned.error().message();
    return result;
  }
  ChildProcess child = std::move(*spawned);
  UniqueFd in = std::move(child.stdinPipe), out = std::move(child.stdoutPipe),
           err = std::move(child.stderrPipe);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t written = 0;
  if (input.empty() && !keepStdinOpen) in.reset();
  char buf[65536];
  while (out || err) {
    std::vector<pollfd> fds;
    if (out) fds.push_back({out.get(), POLLIN, 0});
    if (err) fds.push_back({err.get(), POLLIN, 0});
    if (in && written < input.size()) fds.push_back({in.get(), POLLOUT, 0});
    int t = pollTimeoutMs(deadline);
    if (t == 0) {
      result.timedOut = true;
      ::kill(child.pid(), SIGKILL);
      break;
    }
    ::poll(fds.data(), fds.size(), t);
    if (in && written < input.size()) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) in.reset();
      if (written == input.size() && !keepStdinOpen) in.reset();
    }
    for (auto [fd, sink] : {std::pair{&out, &result.out}, std::pair{&err, &result.err}}) {
      if (!*fd) continue;
      ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r > 0) sink->append(buf, static_cast<size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN)) fd->reset();
    }
  }
  in.reset();
  ProcessExit e;
  if (!waitExit(child, deadline + std::chrono::seconds(5), &e)) {
    result.timedOut = true;
    ::kill(child.pid(), SIGKILL);
    waitExit(child, std::chrono::steady_clock::now() + std::chrono::seconds(5), &e);
  }
  if (e.known && e.exited) result.exitCode = e.code;
  if (e.known && !e.exited) result.signal = e.code;
  return result;
}

void makeKeyPair(const std::string& path) {
  auto r = runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path});
  if (r.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

void writeKnownHosts(const std::string& path, int port, const std::string& hostPubFile) {
  std::string pub = slurp(hostPubFile);
  std::istringstream fields(pub);
  std::string type, blob;
  fields >> type >> blob;
  std::ofstream(path) << "[127.0.0.1]:" << port << " " << type << " " << blob << "\n";
}

ExecutorHarness::ExecutorHarness(const std::string& hostKey, const std::string& accessPub,
                                 const std::string& user) {
  // The environment may name another build of the harness (a sanitizer build, say).
  const char* other = std::getenv("HALVANE_EXECUTOR_HARNESS");
  auto spawned = spawnProcess({other && *other ? other : HALVANE_EXECUTOR_HARNESS, hostKey, accessPub, user});
  if (!spawned) throw std::runtime_error(spawned.error().message());
  child_ = std::move(*spawned);
  // The port line; the harness prints it once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    pollfd p{child_.stdoutPipe.get(), POLLIN, 0};
    int t = pollTimeoutMs(deadline);
    if (t == 0 || ::poll(&p, 1, t) <= 0) break;
    char buf[64];
    ssize_t r = ::read(child_.stdoutPipe.get(), buf, sizeof buf);
    if (r <= 0 && !(r < 0 && errno == EAGAIN)) break;
    if (r > 0) line.append(buf, static_cast<size_t>(r));
  }
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    stop(std::chrono::seconds(1));
    throw std::runtime_error("executor harness did not start");
  }
}

ExecutorHarness::~ExecutorHarness() {
  stop(std::chrono::seconds(5));
}

bool ExecutorHarness::stop(std::chrono::milliseconds limit) {
  if (child_.reaped()) return true;
  ::kill(child_.pid(), SIGTERM);
  if (waitExit(child_, std::chrono::steady_clock::now() + limit, nullptr)) return true;
  ::kill(child_.pid(), SIGKILL);
  waitExit(child_, std::chrono::steady_clock::now() + std::chrono::seconds(5), nullptr);
  return false;
}

std::vector<std::string> SshClient::command(const std::vector<std::string>& extra,
                                            const std::string& remote) const {
  std::vector<std::string> argv = {"/usr/bin/ssh",
                                   "-F",
                                   "/dev/null",
                                   "-p",
                                   std::to_string(port),
                                   "-i",
                                   accessKey,
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + knownHosts,
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "ConnectTimeout=10",
                                   "-l",
                                   user};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("127.0.0.1");
  if (!remote.empty()) argv.push_back(remote);
  return argv;
}

}  // namespace halvane::test
