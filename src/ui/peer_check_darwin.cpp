// macOS has no per-connection owner lookup for TCP sockets that an ordinary program may use;
// the secret path is the UI's only guard there.
#ifdef __APPLE__
#include "ui/peer_check.h"

namespace halvane {

bool peerIsThisUser(int) {
  return true;
}

}  // namespace halvane
#endif
