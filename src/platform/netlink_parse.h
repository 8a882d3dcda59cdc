#pragma once

// Linux only: the reader of the kernel's route netlink announcements.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/network_watch.h"

namespace halvane {

// The changes announced in one datagram of a NETLINK_ROUTE socket. Message types other than
// address, link and route announcements are skipped; a length or attribute that does not
// fit fails the whole datagram with an error value.
Result<std::vector<NetworkEvent>> parseNetlinkMessages(std::span<const std::uint8_t> datagram);

}  // namespace halvane
