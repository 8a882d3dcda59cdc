#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/network_watch.h"

namespace halvane {

// What a batch of network changes means for a session's connection.
enum class PathVerdict {
  kUnaffected,
  kProbe,  // the path may have moved or come back: the server must answer a probe soon
  kGone,   // the connection's own address left the machine: nothing can reach it any more
};

// Decides, from the kernel's announcements, whether a change touches the tunnel's path.
// Only changes that move or cut the path count, so a quiet network costs no probe at all.
class PathMonitor {
 public:
  using RouteFn = std::function<RouteCheck()>;
  // path: the connection's two ends, or none when the session runs over a socket that is not
  // a TCP connection of ours (a socket pair), whose real path this process cannot see; then
  // every change that could cut a path is probed. route: where the route to the peer leaves
  // from now (checkRoute in the product).
  PathMonitor(std::optional<SocketPath> path, RouteFn route);

  PathVerdict onEvents(const std::vector<NetworkEvent>& events);
  const std::optional<SocketPath>& path() const noexcept { return path_; }

 private:
  std::optional<SocketPath> path_;
  RouteFn route_;
  std::set<int> downLinks_;  // interfaces seen going down and not yet up again
  bool noRoute_ = false;     // the last route check found no way to the peer
};

// Whether a batch of changes may have brought a new way out (an address, a link, a route
// added, or changes lost): a run waiting to reconnect tries at once after one.
bool mayBringAPath(const std::vector<NetworkEvent>& events);

// Notices that the machine slept between two looks at the suspend clock.
class SuspendWatch {
 public:
  using ClockFn = std::function<std::chrono::nanoseconds()>;
  explicit SuspendWatch(ClockFn suspended);
  // True once for every sleep longer than the threshold since the last call.
  bool sleptSinceLastLook();

 private:
  ClockFn clock_;
  std::chrono::nanoseconds last_;
};

}  // namespace halvane
