#include "gateway/protocol/replay_guard.h"

namespace halvane {

bool ReplayGuard::firstUse(std::string_view nonce, Clock::time_point now) {
  while (!order_.empty() && order_.front().forgetAt <= now) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
  std::string key(nonce);
  if (seen_.contains(key)) return false;
  // Full: the oldest goes only now, after the repeat check, so that a repeat of the oldest
  // cannot push itself out and be taken as new.
  if (capacity_ == 0) return true;
  if (order_.size() >= capacity_) {
    seen_.erase(order_.front().nonce);
    order_.pop_front();
  }
  seen_.insert(key);
  order_.push_back({now + memory_, std::move(key)});
  return true;
}

}  // namespace halvane
