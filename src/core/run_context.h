#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "platform/wake_fd.h"

namespace halvane {

// The cancellation of a run. stop() ends it once and for all; every blocking loop polls
// wakeFd() beside its own descriptors, so it returns at once when the run ends. A child
// context also ends when its parent does (a session inside a run, for example).
class RunContext {
 public:
  RunContext() = default;
  struct ChildOf {};
  RunContext(ChildOf, const RunContext& parent);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  void stop() noexcept;
  bool stopped() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }
  int wakeFd() const noexcept { return wake_.fd(); }
  // The error a cancelled operation reports.
  Error error() const { return cancelledError(); }

  // Waits for the duration or for the end of the run; false when the run ended first.
  bool sleepFor(std::chrono::milliseconds d) const;

 private:
  std::stop_source source_;
  WakeFd wake_;
  // Declared last: it may fire during construction and must see the members above built.
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

// Remaining milliseconds until deadline, for poll(); never negative.
int pollTimeoutMs(std::chrono::steady_clock::time_point deadline);

}  // namespace halvane
