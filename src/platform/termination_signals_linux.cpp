/*
 * Blocks SIGINT and SIGTERM and receives them through a signalfd built from the same set, so what
 * is blocked and what is watched cannot differ. Taking them reads record after record until the
 * non-blocking descriptor has none left.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/termination_signals.h"

namespace halvane {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<UniqueFd> openTerminationSignals() {
  sigset_t set = terminationSet();
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return Error::system("signalfd", errno);
  return fd;
}

bool takeTerminationSignals(int fd) {
  bool any = false;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

}  // namespace halvane
