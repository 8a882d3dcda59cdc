// The owner of a loopback peer, from the kernel's socket diagnostics: the peer's socket is the
// one whose source is our connection's remote end and whose destination is our local end.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fd.h"
#include "ui/peer_check.h"

namespace halvane {
namespace {

// The uid that owns the TCP socket going from `from` to `to`; nothing when the kernel does not
// say (no such socket, or no diagnostics in this system).
std::optional<uid_t> tcpSocketOwner(const sockaddr_in& from, const sockaddr_in& to) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  timeval limit{1, 0};  // the kernel answers at once; this only guards against a broken one
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = from.sin_port;
  query.request.id.idiag_dport = to.sin_port;
  std::memcpy(query.request.id.idiag_src, &from.sin_addr, sizeof from.sin_addr);
  std::memcpy(query.request.id.idiag_dst, &to.sin_addr, sizeof to.sin_addr);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  auto len = static_cast<unsigned>(n);
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace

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
