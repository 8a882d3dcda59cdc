#pragma once

#include <algorithm>
#include <chrono>

namespace halvane {

// At most `perSecond` events a second on average, and `burst` at once after a quiet spell.
// Not thread-safe: one server thread owns each.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double perSecond, double burst) : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

  // True when the event may happen now (and counts it).
  bool take(Clock::time_point now = Clock::now()) {
    std::chrono::duration<double> passed = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, passed.count()) * perSecond_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double perSecond_;
  double burst_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace halvane
