/*
 * Turns one datagram of rtnetlink announcements into a list of network events, in the order the
 * messages stand in it. The outer loop cuts the datagram into messages by their length fields and
 * hands each body to a parser for addresses, links or routes. A parser returns an event, an empty
 * optional for a message that is valid but of no interest, or an error. The first error ends the
 * parse, and the events gathered before it are dropped with it. No state is kept between calls.
 */
#include "platform/netlink_parse.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

namespace halvane {
namespace {

// Every header is copied out before use: a datagram's bytes carry no alignment promise
// for us (a fuzzer's certainly do not), and the kernel's macros would read in place.
template <class T>
T load(std::span<const std::uint8_t> bytes) {
  // Nothing is bounds-checked here: the caller must have made sure that at least sizeof(T) bytes
  // are there.
  T out;
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

// Rounds up to the 4-byte boundary on which netlink starts each message and attribute: 5 becomes
// 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

Error malformed(const std::string& what) {
  return Error("netlink: " + what);
}

// The address attribute of an address announcement: IFA_LOCAL (this machine's end, set
// for IPv4 and point-to-point links) before IFA_ADDRESS (the only one for plain IPv6).
Result<std::optional<IpAddress>> addressOf(int family, std::span<const std::uint8_t> attrs) {
  std::optional<IpAddress> local, address;
  std::size_t want = family == AF_INET ? 4 : 16;
  while (!attrs.empty()) {
    if (attrs.size() < sizeof(rtattr)) return malformed("truncated attribute");
    auto a = load<rtattr>(attrs);
    // The lower bound keeps the subtraction below from wrapping and makes every pass consume
    // something; a length of 0 would otherwise loop for good.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size())
      return malformed("attribute length out of range");
    auto value = attrs.subspan(sizeof(rtattr), a.rta_len - sizeof(rtattr));
    if (a.rta_type == IFA_LOCAL || a.rta_type == IFA_ADDRESS) {
      if (value.size() != want) return malformed("address of the wrong size");
      IpAddress ip;
      ip.family = family;
      std::memcpy(ip.bytes.data(), value.data(), want);
      (a.rta_type == IFA_LOCAL ? local : address) = ip;
    }
    // The last attribute may come without its padding: with a length of 7 and 7 bytes left, align4
    // gives 8, and a subspan past the end is undefined, hence the min.
    attrs = attrs.subspan(std::min<std::size_t>(align4(a.rta_len), attrs.size()));
  }
  // Chosen after the loop, so the order of the attributes does not matter. With neither present
  // the result is empty, which addressEvent reports as an error.
  return local ? local : address;
}

Result<std::optional<NetworkEvent>> addressEvent(std::uint16_t type, std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(ifaddrmsg)) return malformed("truncated address message");
  auto m = load<ifaddrmsg>(body);
  if (m.ifa_family != AF_INET && m.ifa_family != AF_INET6) return std::optional<NetworkEvent>();
  auto addr = addressOf(m.ifa_family, body.subspan(std::min(align4(sizeof m), body.size())));
  if (!addr) return addr.error();
  if (!*addr) return malformed("address message without an address");
  NetworkEvent e;
  e.kind = type == RTM_NEWADDR ? NetworkEvent::Kind::kAddressAdded : NetworkEvent::Kind::kAddressRemoved;
  e.ifindex = static_cast<int>(m.ifa_index);
  e.address = **addr;
  return std::optional<NetworkEvent>(e);
}

// Tells the link's present state, not a change: a link that is already up gives another kLinkUp
// with each RTM_NEWLINK, and RTM_DELLINK always gives kLinkDown.
Result<std::optional<NetworkEvent>> linkEvent(std::uint16_t type, std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(ifinfomsg)) return malformed("truncated link message");
  auto m = load<ifinfomsg>(body);
  NetworkEvent e;
  // Up for us means able to carry packets: enabled and with a carrier.
  bool up = type == RTM_NEWLINK && (m.ifi_flags & IFF_UP) && (m.ifi_flags & IFF_RUNNING);
  e.kind = up ? NetworkEvent::Kind::kLinkUp : NetworkEvent::Kind::kLinkDown;
  e.ifindex = m.ifi_index;
  return std::optional<NetworkEvent>(e);
}

Result<std::optional<NetworkEvent>> routeEvent(std::uint16_t type, std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(rtmsg)) return malformed("truncated route message");
  auto m = load<rtmsg>(body);
  // Cached clones come and go with traffic, not with the network's shape.
  if (m.rtm_flags & RTM_F_CLONED) return std::optional<NetworkEvent>();
  if (m.rtm_family != AF_INET && m.rtm_family != AF_INET6) return std::optional<NetworkEvent>();
  // Only the kind is set; the route's attributes are not read, so the event does not say which
  // route changed.
  NetworkEvent e;
  e.kind = type == RTM_NEWROUTE ? NetworkEvent::Kind::kRouteAdded : NetworkEvent::Kind::kRouteRemoved;
  return std::optional<NetworkEvent>(e);
}

}  // namespace

Result<std::vector<NetworkEvent>> parseNetlinkMessages(std::span<const std::uint8_t> datagram) {
  std::vector<NetworkEvent> events;
  while (!datagram.empty()) {
    if (datagram.size() < sizeof(nlmsghdr)) return malformed("truncated message header");
    auto h = load<nlmsghdr>(datagram);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size()) {
      return malformed("message length out of range");
    }
    auto body = datagram.subspan(sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr));
    // Starts as a success without an event, which is what the types that the switch passes over
    // leave behind.
    Result<std::optional<NetworkEvent>> one = std::optional<NetworkEvent>();
    switch (h.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
        one = addressEvent(h.nlmsg_type, body);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        one = linkEvent(h.nlmsg_type, body);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        one = routeEvent(h.nlmsg_type, body);
        break;
      case NLMSG_OVERRUN:
        one = std::optional<NetworkEvent>(NetworkEvent{});  // kEventsLost
        break;
      case NLMSG_ERROR:
        return malformed("error message on the announcement socket");
      default:
        break;  // NLMSG_NOOP, NLMSG_DONE and announcements we do not follow
    }
    if (!one) return one.error();
    if (*one) events.push_back(**one);
    // Steps over the padding too: a message of 30 bytes moves the span by 32, or to its end if
    // only 30 are left.
    datagram = datagram.subspan(std::min<std::size_t>(align4(h.nlmsg_len), datagram.size()));
  }
  return events;
}

}  // namespace halvane
