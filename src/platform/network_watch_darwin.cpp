// macOS: no change feed yet (the route socket would be its source); the tunnel falls
// back on its keepalive. The suspend clock has an equivalent.
#include <netinet/in.h>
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
