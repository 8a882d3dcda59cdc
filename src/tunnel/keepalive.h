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
      : interval_(interval), next_(start + interval) {}

  // The next moment onTimer has something to do.
  Clock::time_point due() const noexcept { return outstanding_ ? deadline_ : next_; }
  bool outstanding() const noexcept { return outstanding_; }
  // The outstanding probe was sent (or hurried) because the network changed.
  bool early() const noexcept { return early_; }

  Step onTimer(Clock::time_point now) noexcept {
    if (outstanding_) return now >= deadline_ ? Step::kDead : Step::kWait;
    if (now < next_) return Step::kWait;
    outstanding_ = true;
    early_ = false;
    // Counted from now, not from the missed due time: after the process was stopped or
    // the machine slept, the next probe still gets a full interval for its answer.
    next_ = now + interval_;
    deadline_ = next_;
    return Step::kSend;
  }
  // The network changed under the session: a probe must be answered within limit. True
  // when one is to be sent now; with one already on its way, only its limit shrinks.
  // The regular schedule stays as it was, so a stable network sees no extra probe.
  bool probeNow(Clock::time_point now, std::chrono::milliseconds limit) noexcept {
    if (outstanding_) {
      if (now + limit < deadline_) {
        deadline_ = now + limit;
        early_ = true;
      }
      return false;
    }
    outstanding_ = true;
    early_ = true;
    deadline_ = now + limit;
    return true;
  }
  void onAnswer() noexcept {
    outstanding_ = false;
    early_ = false;
  }

 private:
  std::chrono::milliseconds interval_;
  Clock::time_point next_;      // the next regular probe
  Clock::time_point deadline_;  // the answer to the outstanding probe is due
  bool outstanding_ = false;
  bool early_ = false;
};

}  // namespace halvane
