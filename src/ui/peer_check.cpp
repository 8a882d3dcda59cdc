// The owner of a loopback peer: the peer's socket is the one whose source is our connection's
// remote end and whose destination is our local end.
#include "ui/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_owner.h"

namespace halvane {

bool peerIsThisUser(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 ||
      local.sin_family != AF_INET) {
    return false;
  }
  // Our own end tells whether the system describes sockets at all (a kernel without the
  // diagnostics module does not); if not, the secret path alone stands in front of the routes.
  if (!tcpSocketOwner(local, remote)) return true;
  // Once it does, a peer end that cannot be found is no proof of anything: refused.
  auto owner = tcpSocketOwner(remote, local);
  return owner && *owner == ::geteuid();
}

}  // namespace halvane
