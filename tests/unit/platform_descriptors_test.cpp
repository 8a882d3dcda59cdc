#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sockets.h"

namespace halvane {
namespace {

// Both ends close-on-exec in either mode; only the polled pipe is non-blocking (a child's
// standard stream must block, or the program it runs would see EAGAIN).
TEST(PipeModes, CloseOnExecAlwaysNonBlockingOnlyWhenAsked) {
  struct Case {
    PipeMode mode;
    bool nonBlocking;
  };
  for (const Case& c : {Case{PipeMode::kNonBlocking, true}, Case{PipeMode::kBlocking, false}}) {
    FdPair ends = makePipe(c.mode);
    ASSERT_TRUE(ends.first && ends.second);
    for (int fd : {ends.first.get(), ends.second.get()}) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    }
    ASSERT_EQ(::write(ends.second.get(), "x", 1), 1);
    char b = 0;
    EXPECT_EQ(::read(ends.first.get(), &b, 1), 1);
  }
}

#ifdef __linux__
TEST(PidFd, ReadableWhenTheProcessEndsAndRefusedOnceItIsReaped) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(200 * 1000);
    ::_exit(0);
  }
  UniqueFd fd = openPidFd(child);
  ASSERT_TRUE(fd) << errno;
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still running
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  errno = 0;
  EXPECT_FALSE(openPidFd(child));
  EXPECT_EQ(errno, ESRCH);
}
#endif

}  // namespace
}  // namespace halvane
