// The path of a connected socket, and where the route to its peer leaves from now:
// portable sockets calls only.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/network_watch.h"
#include "platform/sockets.h"

namespace halvane {
namespace {

// IPv4 behind an IPv4-mapped IPv6 address is told apart as IPv4, as the kernel announces it.
bool fromSockaddr(const sockaddr_storage& ss, IpAddress& ip, std::uint16_t* port) {
  // The port may be null when a caller wants only the address; otherwise it is written in host
  // byte order.
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &a.sin_addr, 4);
    if (port) *port = ntohs(a.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), a.sin6_addr.s6_addr + 12, 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), a.sin6_addr.s6_addr, 16);
    }
    if (port) *port = ntohs(a.sin6_port);
    return true;
  }
  // Any other family, such as a local socket's, leaves ip and port untouched.
  return false;
}

// The reverse of fromSockaddr, for connect: len becomes the size of the family's own structure,
// not of sockaddr_storage. Every family but AF_INET is written as IPv6, so the caller must pass an
// address of one of the two.
sockaddr_storage toSockaddr(const IpAddress& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.bytes.data(), 4);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(a.sin6_addr.s6_addr, ip.bytes.data(), 16);
    len = sizeof a;
  }
  return ss;
}

// Walks the addresses of the interfaces until one equals ip and gives that interface's index. The
// result is 0, which is no interface's index, when the list cannot be read or nothing matches.
int interfaceHolding(const IpAddress& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
    // getifaddrs may list an interface entry without an address.
    if (i->ifa_addr == nullptr) continue;
    sockaddr_storage ss{};
    std::size_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // This check must come before the copy: len is right only for the two IP families.
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    std::memcpy(&ss, i->ifa_addr, len);
    IpAddress have;
    if (fromSockaddr(ss, have, nullptr) && have == ip)
      index = static_cast<int>(::if_nametoindex(i->ifa_name));
  }
  ::freeifaddrs(list);
  return index;
}

}  // namespace

// Empty for an address whose family is neither IPv4 nor IPv6.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family != AF_INET && family != AF_INET6) return "";
  if (::inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

Result<SocketPath> socketPathOf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return Error::system("getsockname", errno);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return Error::system("getpeername", errno);
  }
  SocketPath path;
  // Both ends go through the same conversion, so an IPv4 connection on an IPv6 socket gets a local
  // address that can match an interface's plain IPv4 one.
  if (!fromSockaddr(local, path.local, nullptr) || !fromSockaddr(peer, path.peer, &path.peerPort)) {
    return Error("not an IP connection");
  }
  // An address that no interface holds gives index 0 and does not fail the call.
  path.ifindex = interfaceHolding(path.local);
  return path;
}

// Asks the kernel which source address it would pick for the peer now and compares it with the one
// the connection uses. Any failure on the way, even to open the probe socket, counts as no route.
RouteCheck checkRoute(const SocketPath& path) {
  // Connecting a datagram socket sends nothing: the kernel only picks the route and the
  // source address it would use, which getsockname then tells.
  UniqueFd probe = openDatagramSocket(path.peer.family);
  if (!probe) return RouteCheck::kNoRoute;
  socklen_t len = 0;
  // A recorded peer port of 0 is replaced by 9; any other is kept.
  sockaddr_storage to = toSockaddr(path.peer, path.peerPort == 0 ? 9 : path.peerPort, len);
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&to), len) != 0) return RouteCheck::kNoRoute;
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  IpAddress source;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&from), &flen) != 0 ||
      !fromSockaddr(from, source, nullptr)) {
    return RouteCheck::kNoRoute;
  }
  // Only the addresses are compared, so a route that moved to another interface with the same
  // source address still counts as the same.
  return source == path.local ? RouteCheck::kSameSource : RouteCheck::kOtherSource;
}

}  // namespace halvane
