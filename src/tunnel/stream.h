#pragma once

#include <libssh/libssh.h>

#include <memory>

#include "platform/fd.h"

namespace halvane {

// A transport that gathers what the SSH library writes into pieces of its own (the WebSocket's
// messages) lets the session's loop hold them while one pass of the loop runs: what the pass
// writes (the window adjustments for what it read, the executor's answers) then leaves as one
// piece, not as a trickle of small ones that a peer with Nagle's algorithm on its next hop
// holds back, each behind the last one's delayed acknowledgement.
class OutputBatch {
 public:
  virtual ~OutputBatch() = default;
  // From now until release(), gathered bytes are not offered to the socket and do not count as
  // unsent, so that the SSH library neither waits for POLLOUT nor reports a pending write.
  virtual void hold() = 0;
  // Sends what was gathered (what the socket does not take waits as unsent, as any message).
  virtual void release() = 0;
};

// A byte stream that reaches the tunnel server's SSH service, as one way of reaching it
// produced it. The SSH library polls fd; it moves the bytes itself, or through io when a way
// has a layer of its own in between (the WebSocket's TLS and framing). keeper holds whatever
// must stay alive while the stream is in use (the transport behind io) and goes with it.
struct TunnelStream {
  UniqueFd fd;
  std::shared_ptr<void> keeper;
  const ssh_socket_io_struct* io = nullptr;
  // Set by a way whose transport gathers its output; lives as long as keeper.
  OutputBatch* batch = nullptr;
};

}  // namespace halvane
