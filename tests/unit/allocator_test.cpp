#include "platform/allocator.h"

#include <cstddef>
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
TEST(Allocator, LargeBuffersAreMappedOnTheirOwnAfterALargerOneWasFreed) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  tuneAllocator();
  auto touched = [](std::size_t bytes) {
    auto* p = static_cast<volatile char*>(std::malloc(bytes));
    if (p != nullptr) p[bytes - 1] = 1;  // used, so that the pair cannot be optimised away
    return const_cast<char*>(p);
  };
  char* larger = touched(8u << 20);
  ASSERT_NE(larger, nullptr);
  std::free(larger);

  const std::size_t mappedBefore = mallinfo2().hblks;
  char* buffer = touched(1u << 20);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
  std::free(buffer);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore);
#endif
}

}  // namespace
}  // namespace halvane
