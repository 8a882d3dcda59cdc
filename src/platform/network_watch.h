#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace halvane {

// An IPv4 or IPv6 address as the kernel reports it (IPv4 in the first four bytes).
struct IpAddress {
  int family = 0;  // AF_INET, AF_INET6, or 0 for none
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
  std::string text() const;
};

// One change of the machine's network, as the kernel announced it.
struct NetworkEvent {
  enum class Kind {
    kAddressAdded,
    kAddressRemoved,
    kLinkUp,  // administratively up with a carrier
    kLinkDown,
    kRouteAdded,
    kRouteRemoved,
    // The kernel dropped announcements (our queue overflowed): anything may have changed.
    kEventsLost,
  };
  Kind kind = Kind::kEventsLost;
  int ifindex = 0;    // the interface, where the announcement names one
  IpAddress address;  // for address changes
  bool operator==(const NetworkEvent&) const = default;
};

// The kernel's feed of address, link and route changes, as one descriptor that a poll loop
// watches beside its own. Linux: a NETLINK_ROUTE socket; elsewhere open() fails with an
// error value and callers go on without the feed (they then learn of a dead path only
// through their own timers).
class NetworkWatch {
 public:
  static Result<NetworkWatch> open();

  NetworkWatch(NetworkWatch&&) noexcept = default;
  NetworkWatch& operator=(NetworkWatch&&) noexcept = default;

  // Readable when announcements are waiting.
  int fd() const noexcept { return fd_.get(); }
  // Takes what is waiting without blocking, in the order announced. Reads a bounded number
  // of messages per call, so a flood of changes cannot hold a loop here; the rest stays
  // readable for the next pass.
  Result<std::vector<NetworkEvent>> read();

 private:
  explicit NetworkWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The two ends of a connected TCP socket, and the interface its local address sits on
// (0 when no interface holds it).
struct SocketPath {
  IpAddress local;
  IpAddress peer;
  std::uint16_t peerPort = 0;
  int ifindex = 0;
};
// Fails for a socket that is not connected over IP (a socket pair, for example).
Result<SocketPath> socketPathOf(int fd);

// Where a packet to the path's peer would leave from now.
enum class RouteCheck {
  kSameSource,   // from the path's own local address
  kOtherSource,  // from another address: the path has moved
  kNoRoute,      // nowhere at the moment (link down, no address, no route)
};
RouteCheck checkRoute(const SocketPath& path);

// How long the machine has been suspended since it started: the boot clock minus the
// monotonic clock, which stops while the machine sleeps.
std::chrono::nanoseconds timeSuspended();

}  // namespace halvane
