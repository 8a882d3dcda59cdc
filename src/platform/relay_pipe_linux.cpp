#include <fcntl.h>

#include <cerrno>

#include "platform/relay_pipe.h"
#include "platform/sockets.h"

namespace halvane {

bool RelayPipe::open(std::size_t capacity) {
  FdPair ends = makePipe();
  if (!ends.first) return false;
  read_ = std::move(ends.first);
  write_ = std::move(ends.second);
  // Best effort: the kernel may cap it (pipe-max-size) and the default still works.
  ::fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(capacity));
  capacity_ = capacity;
  filled_ = 0;
  return true;
}

ssize_t RelayPipe::fill(int from) {
  ssize_t n = ::splice(from, nullptr, write_.get(), nullptr, capacity_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) filled_ = static_cast<std::size_t>(n);
  return n;
}

// splice(2) into a socket whose peer is gone raises SIGPIPE (it takes no MSG_NOSIGNAL); the
// process's signal policy ignores it, so the call fails with EPIPE instead.
ssize_t RelayPipe::drain(int to) {
  ssize_t n = ::splice(read_.get(), nullptr, to, nullptr, filled_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) filled_ -= static_cast<std::size_t>(n);
  return n;
}

}  // namespace halvane
