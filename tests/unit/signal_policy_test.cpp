// The unit tests run the executor, the tunnel's proxying and the gateway's relays inside this
// process, so it takes the connector's signal policy before any test starts, as main does.
#include <unistd.h>

#include <cerrno>

#include "gtest/gtest.h"
#include "platform/fd.h"
#include "platform/signal_policy.h"

namespace halvane {
namespace {

[[maybe_unused]] const bool kPolicyApplied = (applyProcessSignalPolicy(), true);

TEST(ProcessSignalPolicy, WritingToAPipeWithoutReaderFailsWithEPIPE) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  reader.reset();
  // Without the policy this write would end the test program.
  EXPECT_EQ(::write(writer.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace halvane
