#pragma once

#include <chrono>

#include "base/error.h"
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

// Unacknowledged data older than limit ends the connection, instead of the kernel's many
// minutes of retransmissions on a path that is gone. Fails where the system has no such option.
Status setTcpUserTimeout(int fd, std::chrono::milliseconds limit);

// The connection has data that its peer has not acknowledged and is waiting out a grown
// retransmission timer: after an outage it sends nothing new (not even a probe) until that
// timer fires, which can be as long again as the outage was. False where the system cannot tell.
bool stuckInRetransmission(int fd);

// Everything written to the connection has been acknowledged by the peer's kernel. False
// where the system cannot tell.
bool peerHasEverything(int fd);

// Makes the descriptor's close reset the connection at once instead of queueing a FIN behind
// unacknowledged data: the peer (a server holding a port for this connection) learns of the
// end as soon as the path carries anything.
void resetOnClose(int fd);

}  // namespace halvane
