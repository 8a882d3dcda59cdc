// The gateway's count of wrong proofs per address, and the strength it estimates for a code.
#include <gtest/gtest.h>

#include <string>

#include "gateway/protocol/code.h"
#include "gateway/server/proof_failures.h"
#include "gateway/server/server_limits.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kGuesser = 0x0A4D0003;  // 10.77.0.3
constexpr std::uint32_t kUser = 0x0A4D0002;

TEST(ProofFailures, BackOffGrowsToALockoutForTheGuessingAddressOnly) {
  const Clock::time_point t0{};
  ProofFailures f(16);
  Clock::time_point t = t0;
  for (int i = 1; i < kFreeProofFailures; ++i) {
    f.failed(kGuesser, t);
    EXPECT_FALSE(f.refused(kGuesser, t)) << i << " failures";
  }
  // From the fifth on, each failure refuses the address for twice as long as the one before,
  // up to the longest back-off; the twentieth locks it out.
  struct Step {
    int failures;
    Clock::duration refused;
  } steps[] = {{5, 1s}, {6, 2s}, {7, 4s}, {8, 8s}, {9, 16s}, {10, 32s}, {11, 60s}, {19, 60s}, {20, 15min}};
  int failures = kFreeProofFailures - 1;
  for (const Step& step : steps) {
    while (failures < step.failures) {
      t += f.refusedFor(kGuesser, t);  // the next guess as soon as it is taken
      f.failed(kGuesser, t);
      ++failures;
    }
    EXPECT_EQ(f.refusedFor(kGuesser, t), step.refused) << step.failures << " failures";
    EXPECT_FALSE(f.refused(kUser, t));
  }
  EXPECT_TRUE(f.refused(kGuesser, t + kProofLockoutTime - 1s));
  // After the lockout a single further failure locks it out again: the count has not decayed.
  t += kProofLockoutTime;
  EXPECT_FALSE(f.refused(kGuesser, t));
  f.failed(kGuesser, t);
  EXPECT_EQ(f.refusedFor(kGuesser, t), kProofLockoutTime);
}

TEST(ProofFailures, QuietTimeAndARightProofForgive) {
  const Clock::time_point t0{};
  ProofFailures f(16);
  for (int i = 0; i < 4; ++i) f.failed(kUser, t0);
  EXPECT_EQ(f.failures(kUser, t0 + kProofFailureDecay - 1s), 4);
  EXPECT_EQ(f.failures(kUser, t0 + kProofFailureDecay), 3);
  EXPECT_EQ(f.failures(kUser, t0 + 4 * kProofFailureDecay), 0);
  // A user who mistyped four times and waits a while may mistype again without a wait.
  f.failed(kUser, t0 + kProofFailureDecay);
  EXPECT_FALSE(f.refused(kUser, t0 + kProofFailureDecay));
  f.proven(kUser);
  EXPECT_EQ(f.failures(kUser, t0 + kProofFailureDecay), 0);
  EXPECT_EQ(f.size(), 0u);
}

TEST(ProofFailures, TheTableIsBoundedAndGivesUpTheOldest) {
  const Clock::time_point t0{};
  ProofFailures f(3);
  for (std::uint32_t a = 1; a <= 3; ++a) {
    for (int i = 0; i < kFreeProofFailures; ++i) f.failed(a, t0 + std::chrono::seconds(a));
  }
  f.failed(1, t0 + 10s);  // 1 is now the newest
  f.failed(4, t0 + 11s);
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.failures(2, t0 + 11s), 0);  // given up
  EXPECT_TRUE(f.refused(1, t0 + 11s));
  EXPECT_EQ(f.failures(3, t0 + 11s), kFreeProofFailures);
  EXPECT_EQ(f.failures(4, t0 + 11s), 1);
}

TEST(GatewayCodeStrength, ShortCodesAreWeak) {
  struct Case {
    const char* typed;
    bool strong;
  } cases[] = {
      {"hv-gate-42", false},       // 8 letters and digits
      {"123456789012345", false},  // 15 digits
      {"7K4P-QX9M-2", false},      // 9
      {"7K4P-QX9M-2R", true},      // 10 letters and digits
      {"1234567890123456", true},  // 16 digits
      {"abcdefghijk", true},       // 11 letters
      {"", false},
  };
  for (const Case& c : cases) {
    int bits = gateway::codeStrengthBits(gateway::normalizeGatewayCode(c.typed));
    EXPECT_EQ(bits >= kStrongCodeBits, c.strong) << c.typed << ": " << bits << " bits";
  }
}

}  // namespace
}  // namespace halvane
