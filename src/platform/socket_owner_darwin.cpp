/*
 * Answers every owner lookup with nothing, whatever the two addresses.
 */
#include "platform/socket_owner.h"

namespace halvane {

std::optional<uid_t> tcpSocketOwner(const sockaddr_in&, const sockaddr_in&) {
  return std::nullopt;
}

}  // namespace halvane
