// macOS has no signalfd: a kqueue with signal filters is the descriptor. It records
// deliveries even while the signals are blocked.
#include <pthread.h>
#include <signal.h>
#include <sys/event.h>

#include <cerrno>

#include "platform/termination_signals.h"

namespace halvane {

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<UniqueFd> openTerminationSignals() {
  UniqueFd kq(::kqueue());
  if (!kq) return Error::system("kqueue", errno);
  struct kevent changes[2];
  EV_SET(&changes[0], SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  EV_SET(&changes[1], SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
  if (::kevent(kq.get(), changes, 2, nullptr, 0, nullptr) != 0) return Error::system("kevent", errno);
  return kq;
}

bool takeTerminationSignals(int fd) {
  struct kevent events[2];
  timespec none{};
  return ::kevent(fd, nullptr, 0, events, 2, &none) > 0;
}

}  // namespace halvane
