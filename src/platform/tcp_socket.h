#pragma once

#include <chrono>

#include "platform/fd.h"

namespace halvane {

// A TCP socket of the family, close-on-exec and non-blocking from the start.
UniqueFd openTcpSocket(int family);

// Keep-alive probes after idle seconds without traffic (and every idle seconds after),
// no Nagle delay: the connections that carry SSH are interactive.
void setTcpKeepAlive(int fd, std::chrono::seconds idle);

// Acknowledge what has arrived now instead of after the delayed-ACK timer (40 ms on
// Linux). A peer that keeps Nagle on, as sshd does for a session without a terminal,
// holds its next small packet until our acknowledgement: one such wait per round trip
// of a key exchange doubles the time a fresh connection takes. Where the system has no
// such switch (or the descriptor is not TCP) nothing happens.
void acknowledgeNow(int fd);

}  // namespace halvane
