#pragma once

namespace halvane::test {

// Under the sanitizers a check such as UBSan's vptr test opens a pipe of its own to learn
// whether memory is readable; in a process that a test has left without a free descriptor
// that check fails and reports a fault that is not there. Tests that use up every
// descriptor therefore run in the plain build only. Likewise bounds on a process's resident
// memory: the sanitizers' allocator keeps freed memory in quarantine.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace halvane::test
