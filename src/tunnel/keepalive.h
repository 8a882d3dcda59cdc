#pragma once

#include <chrono>

#include "tunnel/limits.h"

namespace halvane {

// When the session probes the server, and when it gives the path up. One probe is in
// flight at a time; any answer (success or failure reply) proves the server alive. A
// probe still unanswered when the next one is due means the path is dead: a laptop that
// slept or a NAT that forgot the mapping leaves a connection that TCP would keep
// retrying for many minutes, while the computer stays unreachable.
class KeepaliveSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { kWait, kSend, kDead };

  explicit KeepaliveSchedule(Clock::time_point start, std::chrono::milliseconds interval = kKeepaliveInterval)
      : interval_(interval), due_(start + interval) {}

  Clock::time_point due() const noexcept { return due_; }
  bool outstanding() const noexcept { return outstanding_; }

  Step onTimer(Clock::time_point now) noexcept {
    if (now < due_) return Step::kWait;
    if (outstanding_) return Step::kDead;
    outstanding_ = true;
    // Counted from now, not from the missed due time: after the process was stopped or
    // the machine slept, the next probe still gets a full interval for its answer.
    due_ = now + interval_;
    return Step::kSend;
  }
  void onAnswer() noexcept { outstanding_ = false; }

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point due_;
  bool outstanding_ = false;
};

}  // namespace halvane
