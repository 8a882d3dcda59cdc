// The kernel's route netlink feed and the suspend clock on Linux.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "platform/netlink_parse.h"
#include "platform/network_watch.h"

namespace halvane {
namespace {

// Datagrams taken per read(): a burst of changes (an interface going away takes its
// addresses and routes with it) fits many times over.
constexpr int kDatagramsPerRead = 64;

}  // namespace

Result<NetworkWatch> NetworkWatch::open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return Error::system("netlink socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::system("netlink bind", errno);
  }
  return NetworkWatch(std::move(fd));
}

Result<std::vector<NetworkEvent>> NetworkWatch::read() {
  std::vector<NetworkEvent> events;
  // Large enough for any announcement the kernel multicasts (it sizes them to a page).
  static thread_local std::array<std::uint8_t, 32 * 1024> buf;
  for (int i = 0; i < kDatagramsPerRead; ++i) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // The kernel could not queue every announcement for us: what we missed is unknown.
      if (errno == ENOBUFS) {
        events.push_back(NetworkEvent{});
        continue;
      }
      return Error::system("netlink receive", errno);
    }
    // Only the kernel speaks for the network; another process could write to our port.
    if (from.nl_pid != 0) continue;
    if (msg.msg_flags & MSG_TRUNC) {
      events.push_back(NetworkEvent{});
      continue;
    }
    auto parsed =
        parseNetlinkMessages(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!parsed) {
      // An announcement we cannot read still means that something changed.
      events.push_back(NetworkEvent{});
      continue;
    }
    events.insert(events.end(), parsed->begin(), parsed->end());
  }
  return events;
}

std::chrono::nanoseconds timeSuspended() {
  timespec boot{}, mono{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return ns(boot) - ns(mono);
}

}  // namespace halvane
