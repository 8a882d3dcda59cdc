#pragma once

#include <libssh/libssh.h>

#include <memory>

#include "platform/fd.h"

namespace halvane {

// A byte stream that reaches the tunnel server's SSH service, as one way of reaching it
// produced it. The SSH library polls fd; it moves the bytes itself, or through io when a way
// has a layer of its own in between (the WebSocket's TLS and framing). keeper holds whatever
// must stay alive while the stream is in use (the transport behind io) and goes with it.
struct TunnelStream {
  UniqueFd fd;
  std::shared_ptr<void> keeper;
  const ssh_socket_io_struct* io = nullptr;
};

}  // namespace halvane
