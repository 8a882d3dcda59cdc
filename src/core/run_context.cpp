#include "core/run_context.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace halvane {

RunContext::RunContext(WakeFd wake, const RunContext& parent) : wake_(std::move(wake)) {
  parentLink_.emplace(parent.token(), std::function<void()>([this] { stop(); }));
}

Result<std::unique_ptr<RunContext>> RunContext::create() {
  auto wake = WakeFd::create();
  if (!wake) return wake.error();
  return std::make_unique<RunContext>(std::move(*wake));
}

Result<std::unique_ptr<RunContext>> RunContext::childOf(const RunContext& parent) {
  auto wake = WakeFd::create();
  if (!wake) return wake.error();
  return std::make_unique<RunContext>(std::move(*wake), parent);
}

void RunContext::stop() noexcept {
  if (source_.request_stop()) wake_.signal();
}

bool RunContext::sleepFor(std::chrono::milliseconds d) const {
  return waitFor({}, std::chrono::steady_clock::now() + d, this) != WaitResult::kStopped;
}

WaitResult waitFor(std::span<pollfd> fds, Deadline deadline, const RunContext* stop) {
  // The caller's descriptors and the stop's in one array; a handful on the stack, which
  // covers every caller but the executor's connection loop.
  constexpr std::size_t kInline = 8;
  std::array<pollfd, kInline> inlineSet;
  std::vector<pollfd> heapSet;
  const std::size_t n = fds.size() + (stop ? 1 : 0);
  pollfd* set = inlineSet.data();
  if (n > kInline) {
    heapSet.resize(n);
    set = heapSet.data();
  }
  std::copy(fds.begin(), fds.end(), set);
  if (stop) set[fds.size()] = pollfd{stop->wakeFd(), POLLIN, 0};

  for (;;) {
    if (stop && stop->stopped()) return WaitResult::kStopped;
    // A deadline already past still looks once, so a caller can ask what is ready now.
    const int timeout = pollTimeoutMs(deadline);
    const int ready = ::poll(set, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      for (pollfd& p : fds) p.revents = p.events;
      return WaitResult::kReady;
    }
    if (stop && set[fds.size()].revents != 0) return WaitResult::kStopped;
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = set[i].revents;
    if (ready > 0) return WaitResult::kReady;
    if (timeout == 0) return WaitResult::kTimedOut;
    // Otherwise a slice of a deadline too far for one poll: wait on.
  }
}

int pollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
}

}  // namespace halvane
