// How the tunnel follows the computer between networks: the kernel's announcements as the
// watch reads them, what a change means for a session's path, the hurried probe, the
// suspend clock.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/netlink_parse.h"
#include "tunnel/keepalive.h"
#include "tunnel/path_monitor.h"

namespace halvane {
namespace {

using Kind = NetworkEvent::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<std::uint8_t>;

// Appends the object's bytes as they lie in memory. Netlink uses the host's byte order and struct
// layout, so no conversion is wanted; v must be a plain struct.
template <class T>
void put(Bytes& out, const T& v) {
  auto p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
// Netlink messages and their attributes start at multiples of four bytes, so what follows must be
// pushed to the next boundary.
void pad(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}
// The length field covers header and value but not the padding. A two-byte label has length 6 and
// takes 8 bytes; an IPv4 address has length 8 and needs no padding.
Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes b;
  put(b, rtattr{static_cast<unsigned short>(sizeof(rtattr) + value.size()), type});
  b.insert(b.end(), value.begin(), value.end());
  pad(b);
  return b;
}
// As with attributes, the length is header plus body, set before padding. Tests that need a wrong
// length change the finished bytes.
Bytes message(std::uint16_t type, const Bytes& body) {
  Bytes b;
  put(b, nlmsghdr{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), type, 0, 0, 0});
  b.insert(b.end(), body.begin(), body.end());
  pad(b);
  return b;
}
// A colon marks the text as IPv6. Unused bytes of an IPv4 address keep their initial value, so two
// addresses made from the same text compare equal.
IpAddress ip(const char* text) {
  IpAddress a;
  a.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
  ::inet_pton(a.family, text, a.bytes.data());
  return a;
}
// The array has room for IPv6, so an IPv4 address has to be cut to its first 4 bytes; the parser
// treats a wrong size as an error.
Bytes raw(const IpAddress& a) {
  return Bytes(a.bytes.begin(), a.bytes.begin() + (a.family == AF_INET ? 4 : 16));
}
// Attributes are appended in the order given, which lets a test put IFA_ADDRESS ahead of
// IFA_LOCAL. They arrive already padded, so each one starts aligned.
Bytes addressMessage(std::uint16_t type, const IpAddress& a, int ifindex, std::vector<Bytes> attrs) {
  Bytes body;
  put(body, ifaddrmsg{static_cast<unsigned char>(a.family), 24, 0, 0, static_cast<unsigned>(ifindex)});
  for (const auto& at : attrs) body.insert(body.end(), at.begin(), at.end());
  return message(type, body);
}
Bytes linkMessage(std::uint16_t type, int ifindex, unsigned flags) {
  Bytes body;
  put(body, ifinfomsg{AF_UNSPEC, 0, 1, ifindex, flags, 0xffffffffu});
  return message(type, body);
}
Bytes routeMessage(std::uint16_t type, unsigned char family, unsigned flags = 0) {
  Bytes body;
  put(body, rtmsg{family, 24, 0, 0, RT_TABLE_MAIN, RTPROT_KERNEL, RT_SCOPE_LINK, RTN_UNICAST, flags});
  return message(type, body);
}
// Makes one datagram out of several messages, as the kernel may deliver them. It depends on each
// part being padded already.
Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The defaults fit route and loss events, which carry neither interface nor address and are
// compared with those fields empty.
NetworkEvent event(Kind k, int ifindex = 0, IpAddress a = {}) {
  return NetworkEvent{k, ifindex, a};
}

// A link counts as up when both IFF_UP and IFF_RUNNING are set; IFF_UP alone means down, and
// RTM_DELLINK means down whatever the flags say. Events keep the order of the messages, and
// messages that don't matter are passed over without an error.
TEST(NetlinkParse, AnnouncementsBecomeEvents) {
  auto v4 = ip("10.77.0.2");
  auto peer = ip("10.77.0.9");
  auto v6 = ip("fd00::2");
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<NetworkEvent> want;
  } cases[] = {
      // IPv4 names its own end in IFA_LOCAL; IFA_ADDRESS is the peer on point-to-point links.
      {"ipv4 added, local first",
       addressMessage(RTM_NEWADDR, v4, 2, {attr(IFA_ADDRESS, raw(peer)), attr(IFA_LOCAL, raw(v4))}),
       {event(Kind::kAddressAdded, 2, v4)}},
      {"ipv6 removed",
       addressMessage(RTM_DELADDR, v6, 3, {attr(IFA_ADDRESS, raw(v6))}),
       {event(Kind::kAddressRemoved, 3, v6)}},
      {"link up needs a carrier",
       concat({linkMessage(RTM_NEWLINK, 2, IFF_UP | IFF_RUNNING), linkMessage(RTM_NEWLINK, 2, IFF_UP),
               linkMessage(RTM_DELLINK, 4, IFF_UP | IFF_RUNNING)}),
       {event(Kind::kLinkUp, 2), event(Kind::kLinkDown, 2), event(Kind::kLinkDown, 4)}},
      {"routes, cached clones left out",
       concat({routeMessage(RTM_NEWROUTE, AF_INET), routeMessage(RTM_DELROUTE, AF_INET6),
               routeMessage(RTM_NEWROUTE, AF_INET, RTM_F_CLONED), routeMessage(RTM_NEWROUTE, AF_BRIDGE)}),
       {event(Kind::kRouteAdded), event(Kind::kRouteRemoved)}},
      {"overrun means lost changes; done and noop skipped",
       concat({message(NLMSG_NOOP, {}), message(NLMSG_OVERRUN, {}), message(NLMSG_DONE, Bytes(4, 0))}),
       {event(Kind::kEventsLost)}},
      {"other families and types skipped",
       concat({addressMessage(RTM_NEWADDR, IpAddress{AF_PACKET, {}}, 2, {}),
               message(RTM_NEWNEIGH, Bytes(12, 0))}),
       {}},
      {"empty datagram", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = parseNetlinkMessages(c.datagram);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A bad datagram gives an error for the whole of it: in "good then garbage" the valid first
// message yields no event either. A caller therefore never acts on part of a datagram that could
// not be read to its end.
TEST(NetlinkParse, MalformedDatagramsAreErrors) {
  auto v4 = ip("10.77.0.2");
  // 32 bytes: 16 of message header, 8 of address header and one 8-byte attribute. The variants
  // below each spoil one length in it.
  Bytes good = addressMessage(RTM_NEWADDR, v4, 2, {attr(IFA_LOCAL, raw(v4))});
  Bytes longer = good;
  // On a little-endian machine byte 0 is the low byte of the length, which goes from 32 to 36.
  longer[0] += 4;  // the header claims more than the datagram holds
  Bytes shorter = good;
  shorter[0] = 8;  // less than a header
  Bytes attrOverrun = good;
  // Offset 24 is the low byte of the attribute's own length. It now claims 200 bytes where 8
  // remain, while the message length stays right.
  attrOverrun[sizeof(nlmsghdr) + sizeof(ifaddrmsg)] = 200;
  struct Case {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"header cut", Bytes(good.begin(), good.begin() + 10)},
      {"length beyond the datagram", longer},
      {"length below a header", shorter},
      {"body shorter than its fixed part", message(RTM_NEWADDR, Bytes(4, 0))},
      {"link body cut", message(RTM_NEWLINK, Bytes(8, 0))},
      {"route body cut", message(RTM_NEWROUTE, Bytes(8, 0))},
      {"attribute beyond its message", attrOverrun},
      {"ipv4 family with an ipv6-sized address",
       addressMessage(RTM_NEWADDR, v4, 2, {attr(IFA_LOCAL, Bytes(16, 1))})},
      {"address message without an address", addressMessage(RTM_DELADDR, v4, 2, {attr(IFA_LABEL, {'x', 0})})},
      {"error message", message(NLMSG_ERROR, Bytes(20, 0))},
      {"good then garbage", concat({good, Bytes{1, 2, 3}})},
  };
  for (const auto& c : cases) {
    auto got = parseNetlinkMessages(c.datagram);
    EXPECT_FALSE(got.ok()) << c.name;
  }
}

// A session's path over 10.77.0.2 on interface 2 to 10.77.0.1.
SocketPath tunnelPath() {
  SocketPath p;
  p.local = ip("10.77.0.2");
  p.peer = ip("10.77.0.1");
  p.peerPort = 22;
  p.ifindex = 2;
  return p;
}

// Steps run against one monitor, because a verdict can depend on earlier ones: a lost route or
// link is remembered, and its return brings a single probe. While the way is missing the verdict
// is kUnaffected, as a probe could not get through. kGone is kept for a lost address that has not
// come back within the same batch.
TEST(PathMonitor, OnlyChangesThatTouchThePathCount) {
  auto ours = ip("10.77.0.2");
  auto other = ip("10.77.0.3");
  struct Step {
    // One batch, judged as a whole by a single verdict. That is why an address removed and added
    // again in one batch asks for a probe and not for the end of the session.
    std::vector<NetworkEvent> events;
    RouteCheck route;  // what a route check would find at this step
    PathVerdict want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"our address removed",
       {{{event(Kind::kAddressRemoved, 2, ours)}, RouteCheck::kNoRoute, PathVerdict::kGone}}},
      {"our address removed and given back at once",
       {{{event(Kind::kAddressRemoved, 2, ours), event(Kind::kAddressAdded, 2, ours)},
         RouteCheck::kSameSource,
         PathVerdict::kProbe}}},
      {"another address comes and goes",
       {{{event(Kind::kAddressAdded, 2, other)}, RouteCheck::kSameSource, PathVerdict::kUnaffected},
        {{event(Kind::kAddressRemoved, 2, other)}, RouteCheck::kSameSource, PathVerdict::kUnaffected}}},
      {"a new route takes the way from another address",
       {{{event(Kind::kRouteAdded)}, RouteCheck::kOtherSource, PathVerdict::kProbe}}},
      {"route gone, then back: probed on return only",
       {{{event(Kind::kRouteRemoved)}, RouteCheck::kNoRoute, PathVerdict::kUnaffected},
        {{event(Kind::kRouteAdded)}, RouteCheck::kSameSource, PathVerdict::kProbe},
        {{event(Kind::kRouteAdded)}, RouteCheck::kSameSource, PathVerdict::kUnaffected}}},
      {"our link down, then up",
       {{{event(Kind::kLinkDown, 2)}, RouteCheck::kSameSource, PathVerdict::kUnaffected},
        {{event(Kind::kLinkUp, 2)}, RouteCheck::kSameSource, PathVerdict::kProbe}}},
      {"our link back before its route: the probe waits for the route",
       {{{event(Kind::kLinkDown, 2)}, RouteCheck::kNoRoute, PathVerdict::kUnaffected},
        {{event(Kind::kLinkUp, 2)}, RouteCheck::kNoRoute, PathVerdict::kUnaffected},
        {{event(Kind::kRouteAdded)}, RouteCheck::kSameSource, PathVerdict::kProbe}}},
      {"route back before the link: one probe, on the link's return",
       {{{event(Kind::kLinkDown, 2), event(Kind::kRouteRemoved)},
         RouteCheck::kNoRoute,
         PathVerdict::kUnaffected},
        {{event(Kind::kRouteAdded)}, RouteCheck::kSameSource, PathVerdict::kUnaffected},
        {{event(Kind::kLinkUp, 2)}, RouteCheck::kSameSource, PathVerdict::kProbe},
        {{event(Kind::kRouteAdded)}, RouteCheck::kSameSource, PathVerdict::kUnaffected}}},
      {"up announcements of a link never seen down",
       {{{event(Kind::kLinkUp, 2), event(Kind::kLinkUp, 2)},
         RouteCheck::kSameSource,
         PathVerdict::kUnaffected}}},
      {"another link down and up",
       {{{event(Kind::kLinkDown, 5)}, RouteCheck::kSameSource, PathVerdict::kUnaffected},
        {{event(Kind::kLinkUp, 5)}, RouteCheck::kSameSource, PathVerdict::kUnaffected}}},
      {"lost announcements", {{{event(Kind::kEventsLost)}, RouteCheck::kSameSource, PathVerdict::kProbe}}},
  };
  for (const auto& c : cases) {
    // Captured by reference, so assigning it changes what the monitor's next route check finds.
    RouteCheck route = RouteCheck::kSameSource;
    int checks = 0;
    // A new monitor per case, so no remembered outage carries over from the case before.
    PathMonitor m(tunnelPath(), [&] {
      ++checks;
      return route;
    });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Must be set before onEvents, which may run the route check during the call.
      route = c.steps[i].route;
      EXPECT_EQ(m.onEvents(c.steps[i].events), c.steps[i].want) << c.name << ", step " << i;
    }
  }
}

// Without addresses to compare, removals count no matter whose they are, while additions alone do
// not. The lambda fails the test if a route check is made anyway.
TEST(PathMonitor, UnknownPathProbesEveryChangeThatCouldCutIt) {
  // A session over a socket pair, whose real path is not ours to see: no route is checked.
  PathMonitor m(std::nullopt, [] {
    ADD_FAILURE() << "no route check without a path";
    return RouteCheck::kNoRoute;
  });
  EXPECT_EQ(m.onEvents({event(Kind::kAddressAdded, 2, ip("10.0.0.5"))}), PathVerdict::kUnaffected);
  EXPECT_EQ(m.onEvents({event(Kind::kRouteAdded)}), PathVerdict::kUnaffected);
  EXPECT_EQ(m.onEvents({event(Kind::kLinkUp, 2)}), PathVerdict::kUnaffected);
  // Going down asks for no probe but is remembered. The same kLinkUp that meant nothing one line
  // earlier therefore brings a probe on the next.
  EXPECT_EQ(m.onEvents({event(Kind::kLinkDown, 2)}), PathVerdict::kUnaffected);
  EXPECT_EQ(m.onEvents({event(Kind::kLinkUp, 2)}), PathVerdict::kProbe);
  EXPECT_EQ(m.onEvents({event(Kind::kAddressRemoved, 2, ip("10.0.0.5"))}), PathVerdict::kProbe);
  EXPECT_EQ(m.onEvents({event(Kind::kRouteRemoved)}), PathVerdict::kProbe);
  EXPECT_EQ(m.onEvents({}), PathVerdict::kUnaffected);
}

// Only news that could open a way ends the wait; losses do not. Lost announcements count because
// an addition may have been among them.
TEST(PathMonitor, WhatEndsAWaitEarly) {
  EXPECT_FALSE(mayBringAPath({}));
  EXPECT_FALSE(mayBringAPath({event(Kind::kAddressRemoved, 2, ip("10.0.0.5")), event(Kind::kLinkDown, 2),
                              event(Kind::kRouteRemoved)}));
  // The promising event follows a link going down, so one such event in a batch is enough whatever
  // stands beside it.
  for (Kind k : {Kind::kAddressAdded, Kind::kLinkUp, Kind::kRouteAdded, Kind::kEventsLost}) {
    EXPECT_TRUE(mayBringAPath({event(Kind::kLinkDown, 2), event(k, 2, ip("10.0.0.5"))}))
        << static_cast<int>(k);
  }
}

// Drives the schedule with made-up times, so nothing sleeps. probeNow returns true when a probe
// has to be sent now and false when one is already out; in both cases it can bring the answer's
// deadline forward.
TEST(TunnelKeepalive, ProbeAfterANetworkChangeLeavesTheScheduleAlone) {
  using Clock = KeepaliveSchedule::Clock;
  using Step = KeepaliveSchedule::Step;
  auto t0 = Clock::time_point{} + seconds(1000);

  KeepaliveSchedule k(t0);
  EXPECT_TRUE(k.probeNow(t0 + seconds(10), seconds(4)));
  EXPECT_TRUE(k.early());
  // Sent at 10 s with 4 s to answer, so due at 14 s; at 13 s the timer still waits.
  EXPECT_EQ(k.due(), t0 + seconds(14));
  EXPECT_EQ(k.onTimer(t0 + seconds(13)), Step::kWait);
  k.onAnswer();
  // Answered: the regular probe is still due at 60 s, not earlier, not later.
  EXPECT_EQ(k.due(), t0 + seconds(60));
  EXPECT_EQ(k.onTimer(t0 + seconds(59)), Step::kWait);
  EXPECT_EQ(k.onTimer(t0 + seconds(60)), Step::kSend);
  EXPECT_FALSE(k.early());

  // A change while a regular probe is out: no second probe, its answer is due sooner.
  EXPECT_FALSE(k.probeNow(t0 + seconds(61), seconds(4)));
  // Asked at 61 s with 4 s allowed, so the answer to the probe sent at 60 s is now due at 65 s.
  // Reaching that moment without an answer means the connection is dead.
  EXPECT_EQ(k.due(), t0 + seconds(65));
  EXPECT_EQ(k.onTimer(t0 + seconds(65)), Step::kDead);
  // Still true after the verdict, so a caller can tell that the shortened deadline ended the
  // connection and not the regular one.
  EXPECT_TRUE(k.early());

  // A probe never lengthens a wait that is already shorter.
  KeepaliveSchedule s(t0);
  EXPECT_TRUE(s.probeNow(t0, seconds(4)));
  // Asking again at 1 s would allow until 5 s, but the earlier deadline of 4 s stands. Repeated
  // network changes therefore cannot keep putting off the verdict.
  EXPECT_FALSE(s.probeNow(t0 + seconds(1), seconds(4)));
  EXPECT_EQ(s.due(), t0 + seconds(4));
  EXPECT_EQ(s.onTimer(t0 + seconds(4)), Step::kDead);
}

// The watch gets its total suspended time from the callback, so the test can put the machine to
// sleep by adding to a variable. The first look finds no change and reports nothing.
TEST(SuspendWatch, ReportsEachSleepOnce) {
  std::chrono::nanoseconds suspended{0};
  SuspendWatch w([&] { return suspended; });
  EXPECT_FALSE(w.sleptSinceLastLook());
  suspended += milliseconds(1500);  // clock drift and short stalls are not a sleep
  EXPECT_FALSE(w.sleptSinceLastLook());
  // Three minutes are far beyond the tolerated drift. The look that reports them also takes the
  // new total as its reference, so the next look, with no further change, returns false.
  suspended += seconds(180);
  EXPECT_TRUE(w.sleptSinceLastLook());
  EXPECT_FALSE(w.sleptSinceLastLook());
}

}  // namespace
}  // namespace halvane
