/*
 * Opens and configures the IPv4 UDP sockets of discovery and sends single datagrams through them.
 * A socket from openUDP cannot send to the broadcast address until enableUDPBroadcast has been
 * called on it.
 */
#include "gateway/protocol/discovery_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/sockets.h"

namespace halvane::gateway {

sockaddr_in ipv4(std::string_view address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Socket addresses hold the port in network byte order.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr);
  return a;
}

Result<UniqueFd> openUDP(std::uint16_t port) {
  const std::string where = format("listen udp4 0.0.0.0:%d: ", static_cast<int>(port));
  UniqueFd fd = openDatagramSocket(AF_INET);
  if (!fd) return Error::system(where + "socket", errno);
  sockaddr_in any = ipv4("0.0.0.0", port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::system(where + "bind", errno);
  }
  return fd;
}

void sendTo(int fd, std::string_view datagram, const sockaddr_in& to) {
  ::sendto(fd, datagram.data(), datagram.size(), kSendNoSignal, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

Status enableUDPBroadcast(int fd) {
  // Checked first because the system call itself would report EBADF for a negative descriptor.
  if (fd < 0) return Error::system("setsockopt", EINVAL);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return Error::system("setsockopt", errno);
  return {};
}

}  // namespace halvane::gateway
