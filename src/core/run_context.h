#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "platform/wake_fd.h"

namespace halvane {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class WaitResult { kReady, kTimedOut, kStopped };

class RunContext;

// The one wait for descriptors: returns kReady when one of fds reports an event (their
// revents say which), kTimedOut when the deadline passes (a deadline already past polls
// once without waiting) and kStopped when stop (if any) ends, which wins over a ready
// descriptor. Interrupted waits resume. When poll itself
// fails (out of memory) every descriptor is reported ready with the events asked for, so
// that the caller's own call meets the fault and reports it in its own words.
WaitResult waitFor(std::span<pollfd> fds, Deadline deadline, const RunContext* stop);

// The cancellation of a run. stop() ends it once and for all; every blocking loop polls
// wakeFd() beside its own descriptors, so it returns at once when the run ends. A child
// context also ends when its parent does (a session inside a run, for example).
//
// Its descriptor is made before it (WakeFd::create, or create() and childOf() here), so
// that running out of descriptors is an error value its creator reports, never a throw.
class RunContext {
 public:
  explicit RunContext(WakeFd wake) : wake_(std::move(wake)) {}
  RunContext(WakeFd wake, const RunContext& parent);
  static Result<std::unique_ptr<RunContext>> create();
  static Result<std::unique_ptr<RunContext>> childOf(const RunContext& parent);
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

  // waitFor with this run as the stop.
  WaitResult wait(std::span<pollfd> fds, Deadline deadline) const { return waitFor(fds, deadline, this); }
  WaitResult wait(int fd, short events, Deadline deadline) const {
    pollfd p{fd, events, 0};
    return waitFor({&p, 1}, deadline, this);
  }

 private:
  std::stop_source source_;
  WakeFd wake_;
  // Declared last: it may fire during construction and must see the members above built.
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

// Remaining milliseconds until deadline, for poll(); never negative, -1 for kNoDeadline.
int pollTimeoutMs(Deadline deadline);

}  // namespace halvane
