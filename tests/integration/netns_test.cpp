// The namespace LAN that the gateway tests run on: hosts see each other and broadcasts,
// nothing of the machine's own network, and everything goes away afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "netns.h"
#include "platform/fd.h"

namespace halvane::test {
namespace {

// Sockets are opened inside a host with net.in() and then used from the test's own code, which
// works because a socket stays in the network namespace it was created in. Host 0 broadcasts to
// listeners on hosts 1 and 2, then the ip tool shows a host's addresses and routes. Leaving the
// inner scope destroys the network, after which its entries under /run/netns must be gone. A
// failed bind gives an empty descriptor, which the caller has to check.
UniqueFd udpSocket(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Takes one datagram of at most 64 bytes; a timeout, an error and an empty datagram all give "".
std::string receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "";
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(TestNetwork, HostsShareABroadcastDomainAndNothingElse) {
  // Kept outside the inner scope because the names are needed after the network is gone.
  std::vector<std::string> names;
  {
    TestNetwork net(3);
    for (int i = 0; i < net.hosts(); ++i) names.push_back(net.name(i));
    // The same fixed port is free in every host.
    UniqueFd a = net.in(1, [] { return udpSocket(32145); });
    UniqueFd b = net.in(2, [] { return udpSocket(32145); });
    ASSERT_TRUE(a && b);
    // The listeners must be bound before this, since a datagram sent to an unbound port is lost.
    net.in(0, [] {
      UniqueFd s = udpSocket(0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(32145);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      ASSERT_EQ(::sendto(s.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5)
          << std::strerror(errno);
    });
    EXPECT_EQ(receive(a.get(), 2000), "hello");
    EXPECT_EQ(receive(b.get(), 2000), "hello");

    CommandResult addr = runCommand(net.inside(1, {.argv = {"ip", "-o", "-4", "addr"}}));
    ASSERT_EQ(addr.status, 0) << addr.err;
    // Host i has the address 10.77.0.(i+1), so host 1 shows .2.
    EXPECT_NE(addr.out.find("lan0    inet 10.77.0.2/24"), std::string::npos) << addr.out;
    EXPECT_NE(addr.out.find("lo    inet 127.0.0.1/8"), std::string::npos) << addr.out;
    // This only looks the route up and sends nothing; the address is from a range reserved for
    // documentation.
    CommandResult routes = runCommand(net.inside(1, {.argv = {"ip", "route", "get", "192.0.2.1"}}));
    EXPECT_NE(routes.status, 0) << "a host must have no way out: " << routes.out;
    for (const auto& n : names) EXPECT_TRUE(std::filesystem::exists("/run/netns/" + n));

    // Created while the first network still exists, so equal names would collide.
    TestNetwork other(2);
    EXPECT_NE(other.name(0), net.name(0));
  }
  for (const auto& n : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + n)) << n;
}

}  // namespace
}  // namespace halvane::test
