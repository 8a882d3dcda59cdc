#pragma once

namespace halvane {

// Sets the C library's allocator up for a process that runs for months and moves bulk data
// in buffers of up to several MiB. Called once, before the first thread starts. Does
// nothing where the allocator has no such settings.
void tuneAllocator() noexcept;

// Hands the pages of freed memory back to the system. glibc keeps what threads free in
// their arenas, resident, for reuse: after a burst of commands that was several MiB more
// than the idle connector needs, for good. One pass over the arenas: for the end of a
// burst, not for every free.
void releaseFreeMemory() noexcept;

}  // namespace halvane
