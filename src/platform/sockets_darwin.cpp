/*
 * Creates sockets and pipes with plain calls, then passes each descriptor through two fcntl
 * helpers that add close-on-exec and non-blocking. A failed accept or socket call hands its -1
 * through both helpers without another fcntl, so errno still tells why it failed.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockets.h"

namespace halvane {
namespace {

UniqueFd closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
}

UniqueFd nonBlocking(UniqueFd fd) {
  // The current flags are read first, so that O_NONBLOCK is added to them and replaces none.
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

UniqueFd acceptConnection(int listener) {
  return nonBlocking(closeOnExec(::accept(listener, nullptr, nullptr)));
}

UniqueFd openDatagramSocket(int family) {
  return nonBlocking(closeOnExec(::socket(family, SOCK_DGRAM, 0)));
}

FdPair makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {nonBlocking(closeOnExec(fds[0])), nonBlocking(closeOnExec(fds[1]))};
}

FdPair makePipe(PipeMode mode) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  if (mode == PipeMode::kBlocking) return {closeOnExec(fds[0]), closeOnExec(fds[1])};
  return {nonBlocking(closeOnExec(fds[0])), nonBlocking(closeOnExec(fds[1]))};
}

}  // namespace halvane
