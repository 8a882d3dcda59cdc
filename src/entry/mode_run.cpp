// The terminal run: the connector until the first interrupt or termination signal.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <thread>

#include "core/text.h"
#include "entry/fatal.h"
#include "entry/modes.h"
#include "gateway/server/gateway_service.h"
#include "platform/fd.h"
#include "platform/wake_fd.h"
#include "service/management.h"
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

// The API relay forwards to the --api value, so a gateway can serve another service than
// the default one; a trailing "/" would double the one every API path starts with.
std::string gatewayUpstream(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

// --lan-gateway: the endpoint is refreshed first, so the relay leads to the tunnel server
// the service names today; then the gateway starts on a thread beside the run. Returns the
// configuration the run uses from here on.
runtimeConfig startGateway(const EntryContext& ectx, const RunContext& run, runtimeConfig cfg,
                           std::jthread& task) {
  if (!cfg.State.ManagementToken.empty()) {
    // With the run's stop: a signal during this request ends the run at once, and nothing
    // of the gateway starts.
    auto refreshed = refreshTunnelConfiguration(ectx.configDir, ectx.status, cfg, &run);
    if (run.stopped()) return cfg;
    if (refreshed) {
      cfg = std::move(*refreshed);
    } else if (isConnectorAuthorizationError(refreshed.error())) {
      fatalf("连接器授权已失效：%v", refreshed.error());
    } else {
      logf("手机网关启动前无法刷新服务器入口，继续使用已保存配置：%v", refreshed.error());
    }
  }
  if (isBlank(ectx.options.gatewayCode)) fatalf("启用手机网关时必须提供 --gateway-code。");

  task = std::jthread([&ectx, &run, cfg, upstream = gatewayUpstream(ectx.options.api)] {
    const StatusFn& status = ectx.status;
    (void)runLANGateway(run, ectx.options.gatewayCode, status, cfg, upstream, [&](const Error& e) {
      // The connector's own run goes on without the gateway.
      if (!run.stopped()) status(format("手机内网网关失败：%v", e));
    });
  });
  return cfg;
}

}  // namespace

void runMode(const EntryContext& ectx, const runtimeConfig& saved) {
  // Before any thread of the run starts. They stay blocked to the end of the process: a
  // signal that arrives after the watch is gone then cannot turn the normal end (status 0)
  // into a death by signal.
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  RunContext run;
  SignalWatch watch(run);
  // Declared after the run and its watch: joined (at the run's end) before either goes.
  std::jthread gateway;
  runtimeConfig cfg = ectx.options.lanGateway ? startGateway(ectx, run, saved, gateway) : saved;
  auto result = runConnector(run, ectx.configDir, ectx.status, cfg);
  // After a signal, whatever the run returned on its way out is not a failure.
  if (!result && !run.stopped()) fatalf("连接器运行失败：%v", result.error());
}

}  // namespace halvane
