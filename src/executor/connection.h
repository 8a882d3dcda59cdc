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
  const RunContext* run = nullptr;       // ends with the run: drops connections not yet authenticated
  const RunContext* shutdown = nullptr;  // ends when the server is destroyed: ends every connection
};

// The server's hooks into one connection, both called on the connection's thread:
// authenticated when it has (at most once), leaving just before its socket is closed.
struct ConnectionAdmission {
  std::function<void()> authenticated;
  std::function<void()> leaving;
};

// Serves one connection to its end on the calling thread: handshake and public-key
// authentication (within kExecutorAuthTimeout), then session channels until the peer
// closes the connection. session comes from ssh_bind_accept_fd and owns the socket.
void handleSSHConnection(SshSessionPtr session, const ConnectionSettings& settings,
                         const ConnectionAdmission& admission);

}  // namespace halvane
