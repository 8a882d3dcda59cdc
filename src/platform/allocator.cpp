#include "platform/allocator.h"

// Any C library header tells whether this is glibc; <malloc.h> and its settings are glibc's.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace halvane {

namespace {

// glibc gives each new thread an arena of its own, up to eight per core, and what stays
// allocated in each (library state, fragments) keeps its pages from any trim: 200 commands
// at once left 16 arenas of ~180 KiB each. The main thread's arena and one that all other
// threads share are enough; their allocations are small and short, and a transfer's large
// buffers are not in arenas at all (below).
[[maybe_unused]] constexpr int kMallocArenas = 2;

// Buffers at least this large are mapped on their own and unmapped when freed. glibc's
// default does that too, but raises the bar to the size of every mapped buffer freed, up to
// 32 MiB: after the first transfer the channels' multi-MiB window buffers were carved from
// the arenas, whose freed space stayed resident (idle at 15-18 MiB after a few transfers
// instead of 8-10, and transfers that peaked at 17 MiB reaching 21-25). Fixed, every
// transfer peaks where the first did, growing a mapped buffer is a remap without a copy,
// and no hot path allocates this much per message.
[[maybe_unused]] constexpr int kMmapThresholdBytes = 256 * 1024;

}  // namespace

void tuneAllocator() noexcept {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
#endif
}

void releaseFreeMemory() noexcept {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace halvane
