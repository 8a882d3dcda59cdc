#pragma once

#include <chrono>

#include "platform/fd.h"

namespace halvane {

// A TCP socket of the family, close-on-exec and non-blocking from the start.
UniqueFd openTcpSocket(int family);

// Keep-alive probes after idle seconds without traffic (and every idle seconds after),
// no Nagle delay: the connections that carry SSH are interactive.
void setTcpKeepAlive(int fd, std::chrono::seconds idle);

}  // namespace halvane
