#include "tunnel/run_loop.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/format.h"
#include "tunnel/limits.h"
#include "tunnel/path_monitor.h"
#include "tunnel/session.h"
#include "tunnel/transports.h"

namespace halvane {

void RetryDelay::grow() noexcept {
  if (current_ < kMaxRetryDelay) current_ = std::min(current_ * 2, kMaxRetryDelay);
}

Status runTunnelLoop(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                     const runtimeConfig& cfg, const CredentialsRefusedFn& credentialsRefused,
                     const TunnelLoopParts& parts) {
  using Clock = std::chrono::steady_clock;
  auto now = [&parts] { return parts.now ? parts.now() : Clock::now(); };
  runtimeConfig current = cfg;
  std::optional<Clock::time_point> lastAsked;
  // Never reset, not even after a session that served for hours: a server that keeps
  // accepting and then dropping connections must not be hammered every two seconds.
  RetryDelay delay;
  while (!ctx.stopped()) {
    Error err = parts.session(ctx, executor, status, current);
    if (ctx.stopped()) return {};
    // The server refuses a key it no longer admits on every attempt; the service is asked
    // whether the device is gone, but not at every retry.
    if (credentialsRefused && isCredentialsRefused(err) &&
        (!lastAsked || now() - *lastAsked >= kCredentialsRecheckInterval)) {
      lastAsked = now();
      auto answer = credentialsRefused(current);
      if (ctx.stopped()) return {};
      if (!answer) return answer.error();
      current = std::move(*answer);
    }
    logBesideStatus("隧道已断开：%v；%s 后重试", err, delay.current());
    if (status) status(format("连接中断：%v；%s 后自动重试……", err, delay.current()));
    if (!parts.wait(ctx, delay.current())) return {};
    delay.grow();
  }
  return {};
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
    if (watchFd >= 0 && feed.revents != 0 && mayBringAPath(roaming.readChanges())) changed = true;
  }
}

Status runTunnelLoop(const RunContext& ctx, const ExecutorConnector& executor, const StatusFn& status,
                     const runtimeConfig& cfg, const CredentialsRefusedFn& credentialsRefused) {
  RoamingState roaming;
  if (auto watch = NetworkWatch::open()) {
    roaming.watch.emplace(std::move(*watch));
  } else {
    logf("无法监视网络变化，仅靠保活探测发现断线：%v", watch.error());
  }
  TunnelLoopParts parts{
      .session = [&roaming](const RunContext& c, const ExecutorConnector& executor, const StatusFn& st,
                            const runtimeConfig& rc) { return runTunnel(c, executor, st, rc, &roaming); },
      .wait = [&roaming](const RunContext& c, std::chrono::seconds d) { return waitForRetry(c, d, roaming); },
      .now = nullptr,
  };
  return runTunnelLoop(ctx, executor, status, cfg, credentialsRefused, parts);
}

}  // namespace halvane
