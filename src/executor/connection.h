#pragma once

#include <functional>
#include <string>

#include "core/run_context.h"
#include "ssh/handles.h"

namespace halvane {

// What every connection of one server shares; read-only while connections run.
struct ConnectionSettings {
  std::string userName;                  // admitted user, compared byte for byte
  std::string accessKeyBase64;           // the access key's wire encoding, base64
  const RunContext* shutdown = nullptr;  // ends when the server is destroyed: ends every connection
};

// What the server gives one connection of its own: the stop that drops it while it has not
// authenticated (the run's end, or a newcomer that needs its place), and the call that
// tells the server it has authenticated (made on the connection's thread, at most once).
struct ConnectionAdmission {
  const RunContext* handshake = nullptr;
  std::function<void()> authenticated;
};

// Serves one connection to its end on the calling thread: handshake and public-key
// authentication (within kExecutorAuthTimeout), then session channels until the peer
// closes the connection. session comes from ssh_bind_accept_fd and owns the socket.
void handleSSHConnection(SshSessionPtr session, const ConnectionSettings& settings,
                         const ConnectionAdmission& admission);

}  // namespace halvane
