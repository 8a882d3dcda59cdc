// The terminal run: the connector until the first interrupt or termination signal.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <thread>

#include "entry/fatal.h"
#include "entry/modes.h"
#include "platform/fd.h"
#include "platform/wake_fd.h"
#include "tunnel/run_loop.h"

namespace halvane {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Turns the first SIGINT or SIGTERM into the end of the run; later ones, while the run
// winds down, are read and dropped. The signals must be blocked in every thread before
// this starts (threads inherit the mask): a thread with them unblocked would take the
// default action and end the process with a signal status instead of 0.
class SignalWatch {
 public:
  explicit SignalWatch(RunContext& run) {
    sigset_t set = terminationSignals();
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) fatalf("连接器运行失败：%v", Error::system("signalfd", errno));
    thread_ = std::thread([this, &run] { watch(run); });
  }
  ~SignalWatch() {
    quit_.signal();
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch(RunContext& run) {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {quit_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) run.stop();
    }
  }

  UniqueFd fd_;
  WakeFd quit_;
  std::thread thread_;
};

}  // namespace

void runMode(const EntryContext& ectx, const runtimeConfig& cfg) {
  if (ectx.options.lanGateway) fatalf("连接器运行失败：%v", "此版本尚不支持局域网网关服务（--lan-gateway）");

  // Before any thread of the run starts. They stay blocked to the end of the process: a
  // signal that arrives after the watch is gone then cannot turn the normal end (status 0)
  // into a death by signal.
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  RunContext run;
  SignalWatch watch(run);
  auto result = runConnector(run, ectx.configDir, ectx.status, cfg);
  // After a signal, whatever the run returned on its way out is not a failure.
  if (!result && !run.stopped()) fatalf("连接器运行失败：%v", result.error());
}

}  // namespace halvane
