#include "tunnel/run_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "autostart/autostart.h"
#include "core/format.h"
#include "executor/local_ssh.h"
#include "service/management.h"
#include "tunnel/limits.h"
#include "tunnel/path_monitor.h"
#include "tunnel/session.h"

namespace halvane {

void RetryDelay::grow() noexcept {
  if (current_ < kMaxRetryDelay) current_ = std::min(current_ * 2, kMaxRetryDelay);
}

void runTunnelLoop(const RunContext& ctx, const std::string& executorAddress, const StatusFn& status,
                   const runtimeConfig& cfg, const TunnelLoopParts& parts) {
  // Never reset, not even after a session that served for hours: a server that keeps
  // accepting and then dropping connections must not be hammered every two seconds.
  RetryDelay delay;
  while (!ctx.stopped()) {
    Error err = parts.session(ctx, executorAddress, status, cfg);
    if (ctx.stopped()) return;
    logf("隧道已断开：%v；%s 后重试", err, delay.current());
    if (status) status(format("连接中断：%v；%s 后自动重试……", err, delay.current()));
    if (!parts.wait(ctx, delay.current())) return;
    delay.grow();
  }
}

bool waitForRetry(const RunContext& ctx, std::chrono::seconds delay, RoamingState& roaming) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto deadline = start + delay;
  auto earliest = start + std::min<std::chrono::seconds>(delay, kChangedNetworkRetryDelay);
  bool changed = std::exchange(roaming.mayReconnect, false);
  for (;;) {
    if (ctx.stopped()) return false;
    auto now = Clock::now();
    if (now >= deadline || (changed && now >= earliest)) return true;
    int watchFd = roaming.watch ? roaming.watch->fd() : -1;
    if (changed) watchFd = -1;        // nothing more to learn from the feed in this wait
    pollfd feed{watchFd, POLLIN, 0};  // poll skips a negative descriptor
    if (ctx.wait({&feed, 1}, changed ? earliest : deadline) == WaitResult::kStopped) return false;
    if (watchFd >= 0 && feed.revents != 0) {
      auto events = roaming.watch->read();
      if (!events) {
        logf("网络变化监视失效：%v", events.error());
        roaming.watch.reset();
      } else if (mayBringAPath(*events)) {
        changed = true;
      }
    }
  }
}

void runTunnelLoop(const RunContext& ctx, const std::string& executorAddress, const StatusFn& status,
                   const runtimeConfig& cfg) {
  RoamingState roaming;
  if (auto watch = NetworkWatch::open()) {
    roaming.watch.emplace(std::move(*watch));
  } else {
    logf("无法监视网络变化，仅靠保活探测发现断线：%v", watch.error());
  }
  TunnelLoopParts parts{
      .session = [&roaming](const RunContext& c, const std::string& address, const StatusFn& st,
                            const runtimeConfig& rc) { return runTunnel(c, address, st, rc, &roaming); },
      .wait = [&roaming](const RunContext& c, std::chrono::seconds d) { return waitForRetry(c, d, roaming); },
  };
  runTunnelLoop(ctx, executorAddress, status, cfg, parts);
}

Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg,
                    const ConnectorParts& parts) {
  if (!status) status = [](const std::string&) {};

  if (!cfg.State.ManagementToken.empty()) {
    auto refreshed = parts.refresh(ctx, configDir, status, cfg);
    // A stop during the refresh ends the run here: nothing is started only to be stopped,
    // and the abandoned request is not reported as a failure of the service.
    if (ctx.stopped()) return {};
    if (refreshed) {
      cfg = std::move(*refreshed);
    } else if (isConnectorAuthorizationError(refreshed.error())) {
      return refreshed.error();
    } else {
      logf("暂时无法刷新服务器连接入口，继续使用已保存配置：%v", refreshed.error());
      status("暂时无法确认最新服务器入口，正在使用已保存配置重连……");
    }
  }

  auto executor = parts.startExecutor(ctx, cfg);
  if (!executor) return Error::wrap("本地安全执行端启动失败：", executor.error());

  status(format("设备“%s”已配对，正在连接 Halvane……", cfg.State.DeviceName));
  if (!cfg.State.WorkspacePath.empty()) status(format("远程工作区：%s", cfg.State.WorkspacePath));
  if (cfg.Persistent) {
    // Installed again at every persistent run, so a moved or updated executable is the
    // one that starts at the next login.
    if (auto st = parts.installAutostart(configDir); !st) {
      logf("设置开机自连失败：%v", st.error());
      status(format("开机自连设置失败：%v", st.error()));
    } else {
      status("持久连接已启用；以后登录系统时会自动连接。");
    }
  } else {
    status("这是临时连接；关闭本程序即断开。");
  }

  parts.tunnelLoop(ctx, executor->address, status, cfg);
  executor->keeper.reset();  // closes the executor's listener
  return {};
}

Status runConnector(const RunContext& ctx, const std::string& configDir, StatusFn status, runtimeConfig cfg) {
  ConnectorParts parts{
      .refresh = [](const RunContext& c, const std::string& dir, const StatusFn& st,
                    const runtimeConfig& rc) { return refreshTunnelConfiguration(dir, st, rc, &c); },
      .startExecutor = [](const RunContext& c, const runtimeConfig& rc) -> Result<RunningExecutor> {
        auto server = startLocalSSH(c, rc.HostSigner, rc.AccessKey, rc.State.Username);
        if (!server) return server.error();
        std::string address = (*server)->address();
        return RunningExecutor{address, std::shared_ptr<LocalSshServer>(std::move(*server))};
      },
      .installAutostart = &installAutostart,
      .tunnelLoop = [](const RunContext& c, const std::string& address, const StatusFn& st,
                       const runtimeConfig& rc) { runTunnelLoop(c, address, st, rc); },
  };
  return runConnector(ctx, configDir, std::move(status), std::move(cfg), parts);
}

}  // namespace halvane
