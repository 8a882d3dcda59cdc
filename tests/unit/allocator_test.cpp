#include "platform/allocator.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "gtest/gtest.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace halvane {
namespace {

// A transfer's multi-MiB buffers must go back to the system when freed. glibc by default
// raises the size from which it maps a buffer on its own to that of every mapped buffer
// freed, so the next transfer's buffers are carved from the arenas and stay resident.
//
// glibc maps a buffer only when the arenas have no free space for it, whatever the
// threshold: in a process where earlier tests (before the threshold was fixed) left a
// MiB free in an arena, or other threads allocate meanwhile, the count of mapped buffers
// says nothing. So the check runs in a fresh process of its own, as the connector's main
// sets the allocator up: first thing, one thread.
TEST(Allocator, LargeBuffersAreMappedOnTheirOwnAfterALargerOneWasFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, not a fork of this one
  auto check = [] {
    tuneAllocator();
    auto touched = [](std::size_t bytes) {
      auto* p = static_cast<volatile char*>(std::malloc(bytes));
      if (p != nullptr) p[bytes - 1] = 1;  // used, so that the pair cannot be optimised away
      return const_cast<char*>(p);
    };
    std::free(touched(8u << 20));
    const std::size_t before = mallinfo2().hblks;
    char* buffer = touched(1u << 20);
    const std::size_t with = mallinfo2().hblks;
    std::free(buffer);
    const std::size_t after = mallinfo2().hblks;
    std::fprintf(stderr, "mapped buffers: %zu before, %zu with the 1 MiB one, %zu after its free\n", before,
                 with, after);
    std::_Exit(buffer != nullptr && with == before + 1 && after == before ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace halvane
