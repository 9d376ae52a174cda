#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace {

using zt41::ulp::FAST;

// Distance in units in the last place between two positive finite doubles.
std::int64_t ulps(double a, double b) {
  const auto ia = std::bit_cast<std::int64_t>(a);
  const auto ib = std::bit_cast<std::int64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

TEST(TableExp, TableHoldsPowersOfTwo) {
  for (int i = 0; i < 64; ++i)
    EXPECT_LE(ulps(zt41::ulp::TABLE[i], std::exp2(i / 64.0)), 1) << i;
  EXPECT_EQ(zt41::ulp::TABLE[1], 1.0108892860517005);
  EXPECT_EQ(zt41::ulp::TABLE[63], 1.978456026387951);
}

// Sweeps [-700, 700] densely, negative arguments included (there the table
// index and the exponent shift need the floor, not truncation toward zero).
// Worst error measured: 1 ulp (asserted at most 2).
TEST(TableExp, MatchesLibraryOverTheWholeRange) {
  std::int64_t worst = 0;
  double worst_x = 0.0;
  constexpr int steps = 2'000'000;
  for (int i = 0; i <= steps; ++i) {
    // An irrational-ish stride so that arguments do not sit on table nodes.
    const double x = -699.9999 + 1399.9998 * (i / double(steps)) + 1e-7 * std::sin(i);
    const auto e = ulps(zt41::ulp::table_exp(x), std::exp(x));
    if (e > worst) {
      worst = e;
      worst_x = x;
    }
  }
  EXPECT_LE(worst, 2) << "at x = " << worst_x;
  RecordProperty("worst_ulp", std::to_string(worst));
  std::printf("table_exp worst error over [-700, 700]: %lld ulp at x = %.17g\n",
              static_cast<long long>(worst), worst_x);
}

TEST(TableExp, NegativeArgumentsNearTableBoundaries) {
  // n = -1, -63, -64, -65, -129: index n mod 64, exponent floor(n / 64).
  for (int n : {-1, -63, -64, -65, -127, -128, -129, 1, 63, 64, 65}) {
    const double x = n * (std::log(2.0) / 64.0);
    EXPECT_LE(ulps(zt41::ulp::table_exp(x), std::exp(x)), 2) << n;
  }
}

TEST(FastExp, ChoosesTableOrLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    zt41::ulp::FastScope fast(true);
    EXPECT_EQ(zt41::ulp::exp(0.0), 1.0);
    EXPECT_LE(ulps(zt41::ulp::exp(1.0), std::exp(1.0)), 3);
    EXPECT_EQ(zt41::ulp::exp(700.0), zt41::maths::exp(700.0));
    EXPECT_EQ(zt41::ulp::exp(-700.0), zt41::maths::exp(-700.0));
    EXPECT_EQ(zt41::ulp::exp(800.0), zt41::maths::exp(800.0));
    EXPECT_TRUE(std::isnan(zt41::ulp::exp(nan)));
    EXPECT_EQ(zt41::ulp::exp(-std::numeric_limits<double>::infinity()), 0.0);
  }
  EXPECT_FALSE(FAST);
  // Clear: the maths door's exponential bit for bit, wherever the table would differ.
  for (double x = -50.0; x < 50.0; x += 0.0137)
    EXPECT_EQ(zt41::ulp::exp(x), zt41::maths::exp(x)) << x;
}

TEST(FastExp, ScopeRestoresThePreviousValue) {
  FAST = true;
  {
    zt41::ulp::FastScope inner(false);
    EXPECT_FALSE(FAST);
  }
  EXPECT_TRUE(FAST);
  FAST = false;
}

TEST(PerThread, FreshThreadStartsClearAndCountersAreItsOwn) {
  using namespace zt41::unconverged;
  FAST = true;
  count(SERIES_JUNCTION);
  count(LADDER);
  const auto mine = COUNTS;
  bool other_fast = true;
  std::array<std::uint64_t, SLOTS> other{};
  other.fill(99);
  std::thread([&] {
    other_fast = FAST;
    other = COUNTS;
    count(JUNCTIONS);
  }).join();
  EXPECT_FALSE(other_fast);
  for (auto c : other) EXPECT_EQ(c, 0u);
  EXPECT_EQ(COUNTS, mine) << "another thread's miss changed this thread's counters";
  EXPECT_GE(COUNTS[SERIES_JUNCTION], 1u);
  FAST = false;
}

} // namespace
