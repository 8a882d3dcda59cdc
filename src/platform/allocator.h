#pragma once

namespace halvane {

// Sets the C library's allocator up for a process that runs for months and moves bulk data
// in buffers of up to several MiB. Called once, before the first thread starts. Does
// nothing where the allocator has no such settings.
void tuneAllocator() noexcept;

}  // namespace halvane
