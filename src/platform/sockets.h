#pragma once

#include <sys/socket.h>

#include "platform/fd.h"

// Descriptors whose flags the systems set differently: Linux makes them close-on-exec (and
// non-blocking where asked) in the creating call, elsewhere the flags follow at once. A command
// spawned meanwhile by another thread must not inherit one; where the flags follow the call,
// children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT, which covers the moment between.
// (TCP sockets of our own: platform/tcp_socket.h.)
namespace halvane {

// The next connection of a listening socket, close-on-exec and non-blocking; invalid with errno
// set when there is none or accepting failed.
UniqueFd acceptConnection(int listener);

// A UDP socket of the family, close-on-exec and non-blocking; invalid with errno set on failure.
UniqueFd openDatagramSocket(int family);

// A connected pair of local stream sockets, both ends close-on-exec and non-blocking; invalid
// with errno set on failure.
struct FdPair {
  UniqueFd first, second;
};
FdPair makeSocketPair();

// A pipe, both ends close-on-exec and non-blocking unless a child's standard stream needs it
// blocking: first reads, second writes. Invalid with errno set on failure.
enum class PipeMode { kNonBlocking, kBlocking };
FdPair makePipe(PipeMode mode = PipeMode::kNonBlocking);

// The send flag that keeps a gone peer from raising SIGPIPE, where the system has one;
// elsewhere the process's signal policy ignores the signal and the send fails with EPIPE.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

}  // namespace halvane
