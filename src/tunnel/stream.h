#pragma once

#include <memory>

#include "platform/fd.h"

namespace halvane {

// A byte stream that reaches the tunnel server's SSH service, as one way of reaching it
// produced it. The SSH library runs on fd; keeper holds whatever must stay alive while fd
// is in use (the WebSocket bridge behind a socket pair, for example) and stops it when
// released.
struct TunnelStream {
  UniqueFd fd;
  std::shared_ptr<void> keeper;
};

}  // namespace halvane
