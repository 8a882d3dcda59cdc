#pragma once

#include <chrono>

namespace halvane {

// Accepting failed for want of a resource (descriptors, memory): the connection stays in the
// listen queue, so trying again at once would fail again at once. The listener waits this
// long instead of spinning while the process is short.
inline constexpr std::chrono::milliseconds kHttpAcceptRetryDelay{100};

}  // namespace halvane
