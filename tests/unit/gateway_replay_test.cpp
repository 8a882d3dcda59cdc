// The gateway's memory of nonces it accepted, and its rate of discovery answers.
#include <gtest/gtest.h>

#include <string>

#include "gateway/protocol/replay_guard.h"
#include "gateway/server/token_bucket.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReplayGuard, ANonceIsAcceptedOnceWithinItsMemory) {
  const Clock::time_point t0{};
  ReplayGuard guard(3, 10min);
  EXPECT_TRUE(guard.firstUse("a", t0));
  EXPECT_FALSE(guard.firstUse("a", t0 + 1s));
  EXPECT_TRUE(guard.firstUse("b", t0 + 2s));
  EXPECT_FALSE(guard.firstUse("a", t0 + 10min - 1s));
  // Forgotten once its memory has passed: it opens once more, then again not.
  EXPECT_TRUE(guard.firstUse("a", t0 + 10min));
  EXPECT_FALSE(guard.firstUse("a", t0 + 10min + 1s));
}

TEST(ReplayGuard, FullMemoryForgetsTheOldestButNeverTakesARepeatForNew) {
  const Clock::time_point t0{};
  ReplayGuard guard(2, 1h);
  EXPECT_TRUE(guard.firstUse("a", t0));
  EXPECT_TRUE(guard.firstUse("b", t0));
  // Full: a repeat of the oldest is still a repeat.
  EXPECT_FALSE(guard.firstUse("a", t0));
  EXPECT_TRUE(guard.firstUse("c", t0));  // pushes "a" out
  EXPECT_EQ(guard.size(), 2u);
  EXPECT_FALSE(guard.firstUse("b", t0));
  EXPECT_FALSE(guard.firstUse("c", t0));
  EXPECT_TRUE(guard.firstUse("a", t0));
}

TEST(TokenBucket, BurstThenSteadyRate) {
  TokenBucket bucket(4, 8);
  Clock::time_point t = Clock::now();
  int granted = 0;
  for (int i = 0; i < 20; ++i) granted += bucket.take(t);
  EXPECT_EQ(granted, 8);
  EXPECT_FALSE(bucket.take(t + 100ms));
  EXPECT_TRUE(bucket.take(t + 260ms));  // one token every 250 ms
  granted = 0;
  for (int i = 0; i < 20; ++i) granted += bucket.take(t + 10s);
  EXPECT_EQ(granted, 8);  // a long quiet spell fills no more than the burst
}

}  // namespace
}  // namespace halvane
