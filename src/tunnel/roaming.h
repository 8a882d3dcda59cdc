#pragma once

#include <optional>
#include <vector>

#include "platform/network_watch.h"

namespace halvane {

// What a run keeps across its sessions so that it follows the computer from network to
// network. Owned by the run loop; its sessions and waits run on the loop's thread only.
struct RoamingState {
  // The kernel's change feed, watched by every session's loop and every wait between
  // sessions; none where the system offers none (the run then relies on its keepalive).
  std::optional<NetworkWatch> watch;
  // A session of this run has held the reverse port: a later refusal of the same port is
  // most likely the server still holding it for that session's dead connection.
  bool forwardHeld = false;
  // The last session was lost to a change of the network (its address went, or its path
  // stopped answering after a change): the next wait need not run its full delay.
  bool mayReconnect = false;

  // What the feed has to tell now. A feed that fails is logged and dropped: the run carries on
  // without it (its keepalive still finds a lost path) rather than fail a working session.
  std::vector<NetworkEvent> readChanges();
};

}  // namespace halvane
