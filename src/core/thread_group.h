#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/run_context.h"

namespace halvane {

// Threads for pieces of blocking work, each joined by the group: those that have ended at
// the next start(), every one at join() or when the group goes. The work itself must end
// on its own or through a stop its owner gives it; the group only makes sure no thread
// outlives its owner.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Called on the thread that ended last, outside the group's lock, each time none runs.
  explicit ThreadGroup(std::function<void()> onIdle) : onIdle_(std::move(onIdle)) {}
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs work on a thread of its own; throws std::system_error like std::thread when no
  // thread can be had (work is then not run).
  void start(std::function<void()> work);
  // Threads whose work has not returned yet.
  std::size_t running();
  // Waits until no work runs, or the deadline; true when none runs.
  bool waitIdle(Deadline deadline);
  // Waits for every thread's work to end and joins them all.
  void join();

 private:
  void joinFinished();

  std::function<void()> onIdle_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;  // whose work returned, not yet joined
  std::uint64_t nextId_ = 0;
};

}  // namespace halvane
