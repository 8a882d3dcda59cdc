// Runs the local SSH executor for tests and measurements:
//   halvane_executor_harness HOST_KEY_FILE ACCESS_PUBLIC_KEY_FILE USER
// prints the port on the first line of standard output and serves until SIGTERM or
// SIGINT. Then the run stops as the connector's does: new connections are refused and the
// harness waits for open connections to end before it exits.
//
// The executor itself has no listener (the connector hands it socket pairs); the harness
// listens on 127.0.0.1 for the OpenSSH client and hands each accepted socket to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/files.h"
#include "core/keys.h"
#include "core/run_context.h"
#include "executor/local_ssh.h"
#include "platform/signal_policy.h"
#include "platform/sockets.h"
#include "platform/tcp_socket.h"

using namespace halvane;

namespace {

UniqueFd listenLoopback(std::uint16_t& port) {
  UniqueFd fd = openTcpSocket(AF_INET);
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Accepted sockets inherit it: SSH's small packets go out at once, as over the tunnel.
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return UniqueFd();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Until the run stops; then the listener closes, so a connect is refused.
void acceptLoop(const RunContext& ctx, UniqueFd listener, LocalSshServer& server) {
  while (ctx.wait(listener.get(), POLLIN, kNoDeadline) != WaitResult::kStopped) {
    UniqueFd socket = acceptConnection(listener.get());
    if (!socket) {
      // Out of descriptors: the connection stays queued; a moment's pause keeps this
      // loop from spinning on it.
      if (errno == EMFILE || errno == ENFILE) ctx.sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    (void)server.serve(std::move(socket));  // refused: the socket is closed
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST_KEY_FILE ACCESS_PUBLIC_KEY_FILE USER\n", argv[0]);
    return 2;
  }
  applyProcessSignalPolicy();  // as the connector's main does
  // Blocked before any thread starts, so every thread inherits the mask and the
  // signals wait for sigwait below (commands get an empty mask back).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto hostText = readFile(argv[1]);
  auto accessText = readFile(argv[2]);
  if (!hostText || !accessText) {
    std::fprintf(stderr, "cannot read key files\n");
    return 1;
  }
  auto host = parsePrivateKey(*hostText);
  auto access = parseAuthorizedKey(*accessText);
  if (!host || !access) {
    std::fprintf(stderr, "bad key: %s\n", (!host ? host.error() : access.error()).message().c_str());
    return 1;
  }

  auto run = RunContext::create();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().message().c_str());
    return 1;
  }
  RunContext& ctx = **run;
  auto server = startLocalSSH(ctx, *host, *access, argv[3]);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::uint16_t port = 0;
  UniqueFd listener = listenLoopback(port);
  if (!listener) {
    std::perror("listen 127.0.0.1:0");
    return 1;
  }
  std::thread acceptor(acceptLoop, std::cref(ctx), std::move(listener), std::ref(**server));
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  ctx.stop();
  acceptor.join();
  // Commands already running complete and report; a second signal ends at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!(*server)->waitIdle(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))) {
    timespec zero{};
    if (sigtimedwait(&stopSignals, nullptr, &zero) > 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  return 0;
}
