#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace halvane {

// The nonces a gateway has recently accepted (or a connector has used), so that a message
// recorded on the LAN and sent again is refused: the protocol's messages carry no time, and
// their nonces are the only thing that tells a repeat from a fresh one. Bounded both ways: a nonce is
// remembered for `memory`, and at most `capacity` of them (beyond that the oldest is forgotten early; only
// holders of the code can make fresh nonces, so only they can push one out).
// Not thread-safe: each server uses its own from its one thread, and the connector's one for
// the whole process is behind a mutex.
class ReplayGuard {
 public:
  using Clock = std::chrono::steady_clock;

  ReplayGuard(std::size_t capacity, Clock::duration memory) : capacity_(capacity), memory_(memory) {}

  // True the first time a nonce is offered within its memory, and remembers it; false for
  // a repeat.
  bool firstUse(std::string_view nonce, Clock::time_point now = Clock::now());

  std::size_t size() const { return seen_.size(); }

 private:
  struct Entry {
    Clock::time_point forgetAt;
    std::string nonce;
  };

  std::size_t capacity_;
  Clock::duration memory_;
  std::unordered_set<std::string> seen_;
  std::deque<Entry> order_;  // oldest first
};

}  // namespace halvane
