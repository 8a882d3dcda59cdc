/*
 * Makes each descriptor with one system call that carries its flags, so no step in between can
 * fail or need undoing. A failed call comes back as an invalid descriptor or an empty pair.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockets.h"

namespace halvane {

UniqueFd acceptConnection(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

UniqueFd openDatagramSocket(int family) {
  return UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

FdPair makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

FdPair makePipe(PipeMode mode) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | (mode == PipeMode::kNonBlocking ? O_NONBLOCK : 0)) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace halvane
