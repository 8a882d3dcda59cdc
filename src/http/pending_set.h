#pragma once

#include <cstddef>
#include <list>
#include <memory>

namespace halvane {

// Connections that have not yet earned a place (proven the code, or delivered a request),
// oldest first. Admitting one beyond the cap evicts the oldest: idle peers cannot lock out
// a newcomer that knows the code. Each entry is closed through its own evicted().
template <class Conn>
class PendingSet {
 public:
  using Handle = typename std::list<std::weak_ptr<Conn>>::iterator;

  explicit PendingSet(std::size_t cap) : cap_(cap) {}

  Handle admit(const std::shared_ptr<Conn>& conn) {
    while (list_.size() >= cap_) {
      auto oldest = list_.front().lock();
      list_.pop_front();
      if (oldest) oldest->evicted();
    }
    return list_.insert(list_.end(), conn);
  }
  void leave(Handle h) { list_.erase(h); }
  // Closes every member (the run's end).
  void closeAll() {
    auto all = std::move(list_);
    list_.clear();
    for (auto& weak : all) {
      if (auto c = weak.lock()) c->evicted();
    }
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::size_t cap_;
  std::list<std::weak_ptr<Conn>> list_;
};

}  // namespace halvane
