#include "core/run_context.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace halvane {

RunContext::RunContext(ChildOf, const RunContext& parent) {
  parentLink_.emplace(parent.token(), std::function<void()>([this] { stop(); }));
}

void RunContext::stop() noexcept {
  if (source_.request_stop()) wake_.signal();
}

bool RunContext::sleepFor(std::chrono::milliseconds d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopped()) {
    int timeout = pollTimeoutMs(deadline);
    if (timeout == 0) return true;
    pollfd p{wakeFd(), POLLIN, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return !stopped();
  }
  return false;
}

int pollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1LL << 30));
}

}  // namespace halvane
