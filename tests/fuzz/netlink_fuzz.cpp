// A route netlink datagram as the network watch reads it: never crash, and every address
// change names an IPv4 or IPv6 address.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/netlink_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto events = halvane::parseNetlinkMessages(std::span<const uint8_t>(data, size));
  if (!events) return 0;
  for (const auto& e : *events) {
    using Kind = halvane::NetworkEvent::Kind;
    bool addr = e.kind == Kind::kAddressAdded || e.kind == Kind::kAddressRemoved;
    if (addr && e.address.family != AF_INET && e.address.family != AF_INET6) std::abort();
  }
  return 0;
}
