/*
 * Creates the wake-up descriptor and signals by writing to it: to an eventfd's counter on Linux,
 * to a pipe elsewhere.
 */
#include "platform/wake_fd.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#ifdef __linux__
#include <sys/eventfd.h>
#else
#include "platform/sockets.h"
#endif

namespace halvane {

Result<WakeFd> WakeFd::create() {
  WakeFd w;
#ifdef __linux__
  w.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#else
  auto pipe = makePipe();
  w.read_ = std::move(pipe.first);
  w.write_ = std::move(pipe.second);
#endif
  if (!w.read_.valid()) return Error::system("wake-up descriptor", errno);
  return w;
}

void WakeFd::signal() noexcept {
#ifdef __linux__
  // An eventfd rejects writes shorter than 8 bytes.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(read_.get(), &one, sizeof one);
#else
  char one = 1;
  // When the pipe is full this write fails, which loses nothing: it is readable already.
  [[maybe_unused]] auto n = ::write(write_.get(), &one, 1);
#endif
}

}  // namespace halvane
