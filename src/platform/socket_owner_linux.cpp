// A TCP socket's owner from the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"
#include "platform/socket_owner.h"

namespace halvane {

std::optional<uid_t> tcpSocketOwner(const sockaddr_in& from, const sockaddr_in& to) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  timeval limit{1, 0};  // the kernel answers at once; this only guards against a broken one
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // The length counts the header and the request together, as the two go out as one message.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request does not narrow the lookup to particular TCP states.
  query.request.idiag_states = ~0u;
  // Ports and addresses go in unconverted: sockaddr_in and the diagnostics request both hold them
  // in network byte order.
  query.request.id.idiag_sport = from.sin_port;
  query.request.id.idiag_dport = to.sin_port;
  std::memcpy(query.request.id.idiag_src, &from.sin_addr, sizeof from.sin_addr);
  std::memcpy(query.request.id.idiag_dst, &to.sin_addr, sizeof to.sin_addr);
  // With no cookie given, the socket is identified by its addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  // Aligned for nlmsghdr because the bytes are read through a pointer to one.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    // Only an interrupted wait is repeated; when the receive timeout runs out, the call fails with
    // another errno and the lookup gives nothing.
    n = ::recv(nl.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  auto len = static_cast<unsigned>(n);
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: not found
    // The message must be long enough for the whole inet_diag_msg before its uid is read.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace halvane
