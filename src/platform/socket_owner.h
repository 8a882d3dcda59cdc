#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace halvane {

// The uid that owns the TCP socket going from `from` to `to`; nothing when the system does not
// say (no such socket, or no socket diagnostics here). macOS has no per-connection owner lookup
// that an ordinary program may use, and always says nothing.
std::optional<uid_t> tcpSocketOwner(const sockaddr_in& from, const sockaddr_in& to);

}  // namespace halvane
