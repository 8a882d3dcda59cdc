#include <fcntl.h>
#include <sys/socket.h>

#include "platform/sockets.h"

namespace halvane {
namespace {

UniqueFd closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
}

}  // namespace

UniqueFd acceptConnection(int listener) {
  UniqueFd fd = closeOnExec(::accept(listener, nullptr, nullptr));
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

FdPair makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {closeOnExec(fds[0]), closeOnExec(fds[1])};
}

}  // namespace halvane
