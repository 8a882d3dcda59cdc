// macOS: no change feed yet (the route socket would be its source); the tunnel falls
// back on its keepalive. The TCP user timeout and the suspend clock have equivalents.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "platform/network_watch.h"

namespace halvane {

Result<NetworkWatch> NetworkWatch::open() {
  return Error("network change notifications are not supported on this system",
               std::make_error_code(std::errc::function_not_supported));
}

Result<std::vector<NetworkEvent>> NetworkWatch::read() {
  return std::vector<NetworkEvent>{};
}

Status setTcpUserTimeout(int fd, std::chrono::milliseconds limit) {
  // Whole seconds: the time retransmissions may take before the connection is dropped.
  int s = static_cast<int>((limit.count() + 999) / 1000);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &s, sizeof s) != 0) {
    return Error::system("TCP_RXT_CONNDROPTIME", errno);
  }
  return {};
}

bool stuckInRetransmission(int) {
  return false;
}

bool peerHasEverything(int) {
  return false;
}

void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::chrono::nanoseconds timeSuspended() {
  // CLOCK_MONOTONIC counts sleep on macOS, CLOCK_UPTIME_RAW does not.
  timespec wall{}, up{};
  ::clock_gettime(CLOCK_MONOTONIC, &wall);
  ::clock_gettime(CLOCK_UPTIME_RAW, &up);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return ns(wall) - ns(up);
}

}  // namespace halvane
