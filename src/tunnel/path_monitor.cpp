#include "tunnel/path_monitor.h"

#include <algorithm>

#include "tunnel/limits.h"

namespace halvane {

using Kind = NetworkEvent::Kind;

PathMonitor::PathMonitor(std::optional<SocketPath> path, RouteFn route)
    : path_(std::move(path)), route_(std::move(route)) {}

PathVerdict PathMonitor::onEvents(const std::vector<NetworkEvent>& events) {
  bool probe = false;
  bool gone = false;
  // The path is out of use while its link is down or nothing routes to the peer; its
  // return (link and route both back, in whichever order they are announced) is probed once.
  bool wasOut = !downLinks_.empty() || noRoute_;
  for (const NetworkEvent& e : events) {
    // An interface of our own path, or any interface when the path is not known.
    bool ours = !path_ || path_->ifindex == 0 || e.ifindex == path_->ifindex;
    switch (e.kind) {
      case Kind::kEventsLost:
        probe = true;
        break;
      case Kind::kAddressRemoved:
        if (path_ && e.address == path_->local) gone = true;
        if (!path_) probe = true;
        break;
      case Kind::kAddressAdded:
        // Removed and given back in one breath (some network managers renew that way):
        // the connection may well have survived, which only the server can tell.
        if (path_ && gone && e.address == path_->local) {
          gone = false;
          probe = true;
        }
        break;
      case Kind::kLinkDown:
        // No probe while the link is down: none could be answered, and a link that comes
        // back within the TCP user timeout carries the session on.
        if (ours) downLinks_.insert(e.ifindex);
        break;
      case Kind::kLinkUp:
        // A link that was never seen down announces itself up for every change of its
        // settings; only a return counts. With a known path the return is judged below.
        if (ours && downLinks_.erase(e.ifindex) > 0 && !path_) probe = true;
        break;
      case Kind::kRouteAdded:
      case Kind::kRouteRemoved:
        if (!path_ && e.kind == Kind::kRouteRemoved) probe = true;
        break;
    }
  }
  if (gone) return PathVerdict::kGone;
  if (!path_ || events.empty()) return probe ? PathVerdict::kProbe : PathVerdict::kUnaffected;

  switch (route_()) {
    case RouteCheck::kNoRoute:
      noRoute_ = true;
      break;
    case RouteCheck::kOtherSource:
      noRoute_ = false;
      probe = true;
      break;
    case RouteCheck::kSameSource:
      noRoute_ = false;
      break;
  }
  bool out = !downLinks_.empty() || noRoute_;
  if (wasOut && !out) probe = true;
  // Nothing could answer a probe while the path is out (a link comes up before its
  // routes do): it goes out on the path's return.
  if (out) probe = false;
  return probe ? PathVerdict::kProbe : PathVerdict::kUnaffected;
}

bool mayBringAPath(const std::vector<NetworkEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const NetworkEvent& e) {
    return e.kind == Kind::kAddressAdded || e.kind == Kind::kLinkUp || e.kind == Kind::kRouteAdded ||
           e.kind == Kind::kEventsLost;
  });
}

SuspendWatch::SuspendWatch(ClockFn suspended) : clock_(std::move(suspended)), last_(clock_()) {}

bool SuspendWatch::sleptSinceLastLook() {
  auto now = clock_();
  bool slept = now - last_ > kSuspendGap;
  last_ = now;
  return slept;
}

}  // namespace halvane
