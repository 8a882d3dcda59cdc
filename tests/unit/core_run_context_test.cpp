// The run's stop and the one wait, and the thread group that owns blocking work: the edges
// every loop above them relies on.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/run_context.h"
#include "core/thread_group.h"
#include "gtest/gtest.h"
#include "platform/fd.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

// Every run context of this file is made here: a child of parent when one is given.
std::unique_ptr<RunContext> makeRunContext(const RunContext* parent = nullptr) {
  auto made = parent ? RunContext::childOf(*parent) : RunContext::create();
  if (!made) throw std::runtime_error("run context: " + made.error().message());
  return std::move(*made);
}

enum class WaitRun {
  kNone,                       // waitFor without a stop
  kRunning,                    // never stopped
  kStopped,                    // stopped before the wait
  kChildOfStopped,             // made from a parent stopped before
  kStoppedWhileWaiting,        // stopped from another thread during the wait
  kParentStoppedWhileWaiting,  // a child whose parent is stopped during the wait
};
enum class WaitFd {
  kNone,   // no descriptor: the run's sleep (sleepFor)
  kIdle,   // a pipe with nothing in it
  kReady,  // a pipe with a byte waiting
};
enum class WaitDeadline { kPast, kSoon, kFar };

const char* waitResultName(WaitResult r) {
  switch (r) {
    case WaitResult::kReady:
      return "ready";
    case WaitResult::kTimedOut:
      return "timed out";
    case WaitResult::kStopped:
      return "stopped";
  }
  return "?";
}

TEST(RunContext, WaitEndsAsTheStopTheDescriptorsAndTheDeadlineSay) {
  struct Case {
    const char* name;
    WaitRun run;
    WaitFd fd;
    WaitDeadline deadline;
    WaitResult want;
  } cases[] = {
      {"a stop beats readiness", WaitRun::kStopped, WaitFd::kReady, WaitDeadline::kFar, WaitResult::kStopped},
      {"a stop beats readiness past the deadline", WaitRun::kStopped, WaitFd::kReady, WaitDeadline::kPast,
       WaitResult::kStopped},
      {"a child of a stopped parent", WaitRun::kChildOfStopped, WaitFd::kReady, WaitDeadline::kFar,
       WaitResult::kStopped},
      {"a child of a stopped parent sleeps not at all", WaitRun::kChildOfStopped, WaitFd::kNone,
       WaitDeadline::kFar, WaitResult::kStopped},
      {"a deadline already past, nothing ready", WaitRun::kRunning, WaitFd::kIdle, WaitDeadline::kPast,
       WaitResult::kTimedOut},
      {"a deadline already past, a descriptor ready", WaitRun::kRunning, WaitFd::kReady, WaitDeadline::kPast,
       WaitResult::kReady},
      {"a deadline already past, no stop", WaitRun::kNone, WaitFd::kReady, WaitDeadline::kPast,
       WaitResult::kReady},
      {"a deadline already past, a sleep", WaitRun::kRunning, WaitFd::kNone, WaitDeadline::kPast,
       WaitResult::kTimedOut},
      {"a deadline that passes", WaitRun::kRunning, WaitFd::kIdle, WaitDeadline::kSoon,
       WaitResult::kTimedOut},
      {"a ready descriptor, no stop", WaitRun::kNone, WaitFd::kReady, WaitDeadline::kFar, WaitResult::kReady},
      {"a stop during the wait", WaitRun::kStoppedWhileWaiting, WaitFd::kIdle, WaitDeadline::kFar,
       WaitResult::kStopped},
      {"a stop during the sleep", WaitRun::kStoppedWhileWaiting, WaitFd::kNone, WaitDeadline::kFar,
       WaitResult::kStopped},
      {"the parent's stop during the wait", WaitRun::kParentStoppedWhileWaiting, WaitFd::kIdle,
       WaitDeadline::kFar, WaitResult::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = makeRunContext();
    if (c.run == WaitRun::kChildOfStopped) parent->stop();
    const bool child = c.run == WaitRun::kChildOfStopped || c.run == WaitRun::kParentStoppedWhileWaiting;
    auto run = child ? makeRunContext(parent.get()) : makeRunContext();
    if (c.run == WaitRun::kStopped) run->stop();
    // Stopped at once, before any wait looks.
    EXPECT_EQ(run->stopped(), c.run == WaitRun::kStopped || c.run == WaitRun::kChildOfStopped);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    if (c.fd == WaitFd::kReady) {
      ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    }

    std::thread stopper;
    if (c.run == WaitRun::kStoppedWhileWaiting || c.run == WaitRun::kParentStoppedWhileWaiting) {
      RunContext& target = c.run == WaitRun::kStoppedWhileWaiting ? *run : *parent;
      stopper = std::thread([&target] {
        std::this_thread::sleep_for(50ms);
        target.stop();
      });
    }

    const auto start = std::chrono::steady_clock::now();
    const auto wait = c.deadline == WaitDeadline::kPast   ? -1s
                      : c.deadline == WaitDeadline::kSoon ? 200ms
                                                          : 60s;
    WaitResult got;
    pollfd p{readEnd.get(), POLLIN, 0};
    if (c.fd == WaitFd::kNone) {
      got = run->sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait)) ? WaitResult::kTimedOut
                                                                                       : WaitResult::kStopped;
    } else {
      got = waitFor({&p, 1}, start + wait, c.run == WaitRun::kNone ? nullptr : run.get());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable()) stopper.join();

    EXPECT_STREQ(waitResultName(got), waitResultName(c.want));
    if (got == WaitResult::kReady) {
      EXPECT_EQ(p.revents, POLLIN);
    }
    // Nothing here waits out a far deadline; a passing one is waited out whole.
    EXPECT_LT(took, 5s);
    if (c.deadline == WaitDeadline::kSoon) {
      EXPECT_GE(took, 200ms);
    }
  }
}

TEST(ThreadGroup, IdleCallbackRunsWhenTheLastThreadEndsAndJoinWaitsForAll) {
  std::atomic<int> idleCalls{0};
  std::thread::id idleOn;
  std::promise<void> releaseFirst, releaseSecond;
  std::shared_future<void> first = releaseFirst.get_future().share();
  std::shared_future<void> second = releaseSecond.get_future().share();
  std::thread::id secondOn;
  std::atomic<int> done{0};
  {
    ThreadGroup group([&] {
      idleOn = std::this_thread::get_id();
      ++idleCalls;
    });
    group.start([&, first] {
      first.wait();
      ++done;
    });
    group.start([&, second] {
      secondOn = std::this_thread::get_id();
      second.wait();
      std::this_thread::sleep_for(50ms);  // join must wait for work that is still returning
      ++done;
    });
    EXPECT_EQ(group.running(), 2u);
    EXPECT_FALSE(
        group.waitIdle(std::chrono::steady_clock::now() - 1s));  // a deadline already past looks once

    releaseFirst.set_value();
    ASSERT_TRUE([&] {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(5ms)) {
        if (group.running() == 1) return true;
      }
      return false;
    }());
    EXPECT_EQ(idleCalls, 0) << "idle while a thread still runs";

    releaseSecond.set_value();
    group.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(idleCalls, 1);
    EXPECT_EQ(idleOn, secondOn) << "called on the thread that ended last";
    EXPECT_TRUE(group.waitIdle(std::chrono::steady_clock::now()));

    // Idle again after later work: called each time none runs.
    group.start([&] { ++done; });
    group.join();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(idleCalls, 2);

    // The destructor joins what still runs.
    group.start([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(idleCalls, 3);
}

}  // namespace
}  // namespace halvane
