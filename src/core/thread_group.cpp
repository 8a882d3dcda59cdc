/*
 * Runs each piece of work on its own thread, which lists its id in finished_ when done; a later
 * start() or join() reaps it. mu_ guards both containers, and the group is idle when their sizes
 * match.
 */
#include "core/thread_group.h"

namespace halvane {

void ThreadGroup::start(std::function<void()> work) {
  joinFinished();
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  // Added under the lock, so even work that ends at once cannot list its id before the map holds
  // it.
  threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                     work();
                     bool idle;
                     {
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       idle = finished_.size() == threads_.size();
                       changed_.notify_all();
                     }
                     if (idle && onIdle_) onIdle_();
                   }));
}

std::size_t ThreadGroup::running() {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

bool ThreadGroup::waitIdle(Deadline deadline) {
  std::unique_lock lock(mu_);
  auto idle = [&] { return finished_.size() == threads_.size(); };
  if (deadline == kNoDeadline) {
    changed_.wait(lock, idle);
    return true;
  }
  return changed_.wait_until(lock, deadline, idle);
}

void ThreadGroup::join() {
  waitIdle(kNoDeadline);
  joinFinished();
}

void ThreadGroup::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      auto it = threads_.find(id);
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  // Joined without the lock: a finished thread may still be inside onIdle_, which may itself need
  // mu_.
  for (auto& t : done) t.join();
}

}  // namespace halvane
