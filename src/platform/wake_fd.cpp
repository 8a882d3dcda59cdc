#include "platform/wake_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace halvane {

WakeFd::WakeFd() {
#ifdef __linux__
  read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#else
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
#endif
  // Without a wake-up descriptor no loop could be cancelled; running on would hang on stop.
  if (!read_.valid()) throw std::runtime_error(std::string("wake fd: ") + std::strerror(errno));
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
