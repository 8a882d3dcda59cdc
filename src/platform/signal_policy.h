#pragma once

namespace halvane {

// The process's signal dispositions, set once by main before any thread starts. SIGPIPE is
// ignored: writing to the pipe of a command that already exited, or splicing into a socket
// whose peer is gone, must fail with EPIPE, not end the connector. Children get default
// dispositions back (spawnProcess). Safe to call again.
void applyProcessSignalPolicy();

}  // namespace halvane
