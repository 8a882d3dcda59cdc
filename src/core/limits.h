#pragma once

#include <chrono>
#include <cstddef>

namespace halvane {

// The most a saved file of the device (state.json, a key file, the pid file) may hold. A real
// state.json is under 2 KiB and a key file under 1 KiB; the bound stops a file that is not
// ours (a device, a huge file put in its place) from taking the process's memory.
inline constexpr std::size_t kMaxSavedFileBytes = 256 * 1024;

// JSON from outside (saved files, the service, LAN peers, the page) nests at most this deep;
// real messages nest a handful of levels.
inline constexpr std::size_t kMaxJSONDepth = 256;

// connector.log is turned into connector.log.1 (replacing the older one) once a line would
// take it past this size: a background connector offline for weeks keeps at most about
// twice this on the disk.
inline constexpr std::size_t kMaxLogFileBytes = 1024 * 1024;

// Idle time before the kernel's first keep-alive probe on a dialled connection, and the gap
// between probes: a peer that vanished without a FIN is noticed even between the SSH
// keepalives over it.
inline constexpr std::chrono::seconds kTcpKeepAliveIdle{30};
// Unacknowledged data on a dialled connection older than this ends the connection
// (TCP_USER_TIMEOUT), instead of the kernel's fifteen minutes of retransmissions on a path
// that is gone. Far above the path probe's limit and any round trip of a slow or lossy
// link (a retransmission after one lost packet takes about a second), and above the
// outages a link survives on its own: a Wi-Fi re-association, a cable out for 20 seconds.
inline constexpr std::chrono::seconds kTcpUserTimeout{30};

}  // namespace halvane
