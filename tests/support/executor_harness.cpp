// Runs the local SSH executor for tests and measurements:
//   halvane_executor_harness HOST_KEY_FILE ACCESS_PUBLIC_KEY_FILE USER
// prints the port on the first line of standard output and serves until SIGTERM or
// SIGINT. Then the run stops as the connector's does: the listener closes and the
// harness waits for open connections to end before it exits.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "core/files.h"
#include "core/keys.h"
#include "core/run_context.h"
#include "executor/local_ssh.h"
#include "platform/signal_policy.h"

using namespace halvane;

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

  RunContext ctx;
  auto server = startLocalSSH(ctx, *host, *access, argv[3]);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  ctx.stop();
  // Commands already running complete and report; a second signal ends at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!(*server)->waitIdle(
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))) {
    timespec zero{};
    if (sigtimedwait(&stopSignals, nullptr, &zero) > 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  return 0;
}
