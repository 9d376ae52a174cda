/*
 * Checks what is reproducible in Character and the statistics of what is random. Seed and lane
 * settle the fixed and tolerance draws at construction. After that normal() and offsets() draw
 * from the object's own state, so a result depends on the calls made before it, and offsets()
 * moves the slow and jitter parts at different paces.
 */
#include "zt41_plugin/character.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace zt41_plugin::character {
namespace {

constexpr double RATE = 48000.0;

TEST(Character, SameSeedAndLaneGiveTheSameDrawsOtherLanesDiffer) {
  const Character a(12345, 0, 0), b(12345, 0, 0), c(12345, std::uint64_t{2} << 48, 1);
  EXPECT_EQ(a.fixed, b.fixed);
  EXPECT_EQ(a.tolerance, b.tolerance);
  EXPECT_NE(a.fixed, c.fixed);
  // Bit 0 of the seed is not used.
  EXPECT_EQ(Character(12344, 0, 0).fixed, Character(12345, 0, 0).fixed);
  EXPECT_EQ(c.index, 1u);
}

TEST(Character, NormalDrawsAreStandardNormal) {
  Character ch(7, 0, 0);
  double sum = 0.0, squares = 0.0;
  // With 200000 draws the mean has a standard error of about 0.0022 and the mean square one of
  // about 0.0032, so the bounds below leave more than four of them.
  constexpr int N = 200000;
  for (int i = 0; i < N; ++i) {
    const double x = ch.normal();
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(sum / N, 0.0, 0.01);
  EXPECT_NEAR(squares / N, 1.0, 0.02);
}

TEST(Character, SlowWalksRefreshOnCalls1_65_129AndTheJitterEveryCall) {
  Character ch(99, 0, 0);
  EXPECT_TRUE(std::isnan(ch.rate));
  for (int call = 1; call <= 130; ++call) {
    const auto slow = ch.slow;
    const auto jitter = ch.jitter;
    ch.offsets(1.0, RATE);
    // The slow part is redrawn once in 64 calls: 1, 65 and 129 are 1 + 64k, and call 130 shows it
    // still again after the third redraw.
    const bool refresh = call == 1 || call == 65 || call == 129;
    EXPECT_EQ(ch.slow != slow, refresh) << call;
    EXPECT_NE(ch.jitter, jitter) << call;
  }
  EXPECT_EQ(ch.rate, RATE);
}

TEST(Character, AmountZeroGivesZerosButTheStateMoves) {
  Character ch(5, 0, 0);
  const auto before = ch.state;
  const auto out = ch.offsets(0.0, RATE);
  for (double v : out) EXPECT_EQ(v, 0.0);
  EXPECT_NE(ch.state, before);
}

TEST(Character, OffsetsWanderWithTheExpectedSpread) {
  // The jitter alone has a standard deviation of 0.4 around the fixed and
  // slow parts; over one second the offsets stay within a few units.
  Character ch(31, 0, 0);
  double lo = 1e9, hi = -1e9, sum = 0.0, squares = 0.0;
  constexpr int N = 48000;
  for (int i = 0; i < N; ++i) {
    const auto o = ch.offsets(1.0, RATE);
    lo = std::min(lo, o[0]);
    hi = std::max(hi, o[0]);
    const double j = ch.jitter[0];
    sum += j;
    squares += j * j;
  }
  EXPECT_NEAR(std::sqrt(squares / N - (sum / N) * (sum / N)), 0.4, 0.08);
  EXPECT_LT(hi - lo, 20.0);
  EXPECT_GT(hi - lo, 0.5);
}

} // namespace
} // namespace zt41_plugin::character
