#pragma once

namespace halvane {

// Raises this process's soft limit on open descriptors to its hard limit, as long-running
// servers do. Every command the executor runs costs seven descriptors while it starts and
// four while it runs, and every tunnelled connection two more; a soft limit of 256 (what
// some login sessions and service managers hand out) made most of 200 concurrent commands
// fail with "Too many open files" although the hard limit allowed far more. Best effort: a
// limit that cannot be raised stays as it was.
void raiseOpenFileLimit() noexcept;

}  // namespace halvane
