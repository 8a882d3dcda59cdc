#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

// The UDP socket both ends of discovery use: the search on a port of the system's choice,
// the responder on the discovery port.
namespace halvane::gateway {

// Sets SO_BROADCAST on a UDP socket. A descriptor below zero gives the system's
// invalid-argument error (EINVAL).
Status enableUDPBroadcast(int fd);

// The IPv4 socket address of a dotted-quad address and a port.
sockaddr_in ipv4(std::string_view address, std::uint16_t port);

// A non-blocking UDP socket bound to 0.0.0.0:port (0: any free port).
Result<UniqueFd> openUDP(std::uint16_t port);

// One datagram to to; a failure is not reported (a datagram may be lost anyway).
void sendTo(int fd, std::string_view datagram, const sockaddr_in& to);

}  // namespace halvane::gateway
