#pragma once

namespace halvane {

// Whether the loopback TCP connection on fd comes from a process of the user running the UI.
// The page's address, secret part included, is on the browser's command line, which every
// local account can read; without this check another account could pair this computer to its
// own service account and run commands as this user. When the system describes no sockets at
// all (no socket diagnostics), the connection is admitted: the secret path still guards it.
bool peerIsThisUser(int fd);

}  // namespace halvane
