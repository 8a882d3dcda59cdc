#pragma once

#include <cstddef>

namespace halvane {

// The most a saved file of the device (state.json, a key file, the pid file) may hold. A real
// state.json is under 2 KiB and a key file under 1 KiB; the bound stops a file that is not
// ours (a device, a huge file put in its place) from taking the process's memory.
inline constexpr std::size_t kMaxSavedFileBytes = 256 * 1024;

// JSON from outside (saved files, the service, LAN peers, the page) nests at most this deep;
// real messages nest a handful of levels.
inline constexpr std::size_t kMaxJSONDepth = 256;

}  // namespace halvane
