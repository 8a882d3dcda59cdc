#include "platform/wake_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace halvane {

Result<WakeFd> WakeFd::create() {
  WakeFd w;
#ifdef __linux__
  w.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#else
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    w.read_.reset(fds[0]);
    w.write_.reset(fds[1]);
  }
#endif
  if (!w.read_.valid()) return Error::system("wake-up descriptor", errno);
  return w;
}

void WakeFd::signal() noexcept {
#ifdef __linux__
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(read_.get(), &one, sizeof one);
#else
  char one = 1;
  [[maybe_unused]] auto n = ::write(write_.get(), &one, 1);
#endif
}

}  // namespace halvane
