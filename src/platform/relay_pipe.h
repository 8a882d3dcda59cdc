#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "platform/fd.h"

namespace halvane {

// Bytes on their way from one socket to another. On Linux a kernel pipe moved with splice(2),
// so relayed bytes never enter the process; elsewhere a buffer of the same size. It is filled
// only once it is empty, so nothing is ever moved twice.
class RelayPipe {
 public:
  // A pipe that holds up to capacity bytes (a smaller one only means more system calls);
  // false with errno set when it cannot be made.
  bool open(std::size_t capacity);

  std::size_t filled() const noexcept { return filled_; }

  // Moves what the non-blocking socket from has, up to the capacity, into the empty pipe.
  // The count moved, 0 at the end of the stream, -1 with errno set (EAGAIN: nothing yet).
  ssize_t fill(int from);

  // Moves what the pipe holds into the non-blocking socket to. The count moved, or -1 with
  // errno set (EAGAIN: the socket is full; EPIPE: its peer is gone, the SIGPIPE that may
  // come with it ignored by the process's signal policy).
  ssize_t drain(int to);

 private:
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
#ifdef __linux__
  UniqueFd read_, write_;
#else
  std::unique_ptr<char[]> buffer_;
  std::size_t offset_ = 0;
#endif
};

}  // namespace halvane
