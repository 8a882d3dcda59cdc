#pragma once

#include <cstddef>

namespace halvane {

// The most a saved file of the device (state.json, a key file, the pid file) may hold. A real
// state.json is under 2 KiB and a key file under 1 KiB; the bound stops a file that is not
// ours (a device, a huge file put in its place) from taking the process's memory.
inline constexpr std::size_t kMaxSavedFileBytes = 256 * 1024;

}  // namespace halvane
