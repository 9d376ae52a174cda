/*
 * Checks the pure mappings between plain values and the 0..1 position for linear, power, centred
 * power and reversed ranges, in float and int form. Most cases go both ways, since the two
 * directions have to undo each other. The rest cover the edges: values outside the range, NaN,
 * zero width, the full 32-bit span and a minimum above the maximum. Ranges hold no changing state,
 * so constants can be shared between the tests.
 */
#include "hostwire/params/range.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using hostwire::params::range::FloatRange;
using hostwire::params::range::IntRange;

constexpr FloatRange kLinear = FloatRange::linear(0.0f, 10.0f);
constexpr FloatRange kReversed = FloatRange::reversed(kLinear);
// Reversing twice must give the plain linear mapping back: 2 goes to 0.2 again.
constexpr FloatRange kReversedTwice = FloatRange::reversed(kReversed);
// The exponent applies when normalizing: (25 / 100)^0.5 = 0.5, and the way back squares it, 0.5^2
// * 100 = 25.
constexpr FloatRange kPower = FloatRange::power(0.0f, 100.0f, 0.5f);
constexpr FloatRange kCentred = FloatRange::centred_power(-7.5f, 7.5f, 2.0f, 0.0f);
// The centre 2 is not the middle of 0..10, so the two halves have different widths, 2 and 8, yet
// each fills half of the positions.
constexpr FloatRange kCentredOffset = FloatRange::centred_power(0.0f, 10.0f, 0.5f, 2.0f);

struct FloatCase {
  const char* what;
  // Points at one of the constants above, which live for the whole program.
  const FloatRange* range;
  float plain;
  float normalized;
};

// Plain <-> normalized pairs that must hold in both directions.
TEST(FloatRange, MapsBothWays) {
  const FloatCase cases[] = {
      {"linear", &kLinear, 2.5f, 0.25f},
      {"reversed", &kReversed, 2.0f, 0.8f},
      {"reversed twice", &kReversedTwice, 2.0f, 0.2f},
      {"power: sqrt of the position", &kPower, 25.0f, 0.5f},
      {"centred: the centre sits at 0.5", &kCentred, 0.0f, 0.5f},
      {"centred: top half", &kCentred, 3.75f, 0.625f},     // 0.5 + 0.5 * 0.5^2
      {"centred: bottom half", &kCentred, -3.75f, 0.375f},  // 0.5 * (1 - 0.5^2)
      {"centred off the middle", &kCentredOffset, 2.0f, 0.5f},
      {"centred off the middle, top", &kCentredOffset, 10.0f, 1.0f},
      {"centred off the middle, bottom", &kCentredOffset, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.range->normalize(c.plain), c.normalized, 1e-6f) << c.what;
    // The tolerance is wider than for the normalized side because plain values reach 25 here,
    // where float spacing is coarser.
    EXPECT_NEAR(c.range->unnormalize(c.normalized), c.plain, 1e-5f) << c.what;
  }
}

TEST(FloatRange, ClampsOutsideValues) {
  EXPECT_EQ(kLinear.normalize(12.0f), 1.0f);
  EXPECT_EQ(kLinear.normalize(-1.0f), 0.0f);
  EXPECT_EQ(kLinear.unnormalize(1.5f), 10.0f);
  EXPECT_EQ(kLinear.unnormalize(-0.5f), 0.0f);
  // The position is clamped to 1 before it is reversed, and on a reversed range 1 is the minimum.
  EXPECT_EQ(kReversed.unnormalize(2.0f), 0.0f);
  // A NaN passes through ordinary clamping, because comparisons with it are false, so it needs its
  // own handling; it lands on the minimum.
  EXPECT_EQ(kLinear.unnormalize(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(kLinear.normalize(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST(FloatRange, CentredPowerKeepsTheCentreWhateverTheFactor) {
  for (const float factor : {0.25f, 1.0f, 3.0f}) {
    const auto r = FloatRange::centred_power(-7.5f, 7.5f, factor, 0.0f);
    // The distance from the centre is zero there, and zero to a positive power is zero, so 0.5 is
    // hit exactly for each factor.
    EXPECT_EQ(r.normalize(0.0f), 0.5f) << factor;
    EXPECT_EQ(r.unnormalize(0.5f), 0.0f) << factor;
  }
}

// Zero width: no division by zero, no NaN, every position maps to the one value.
TEST(FloatRange, ZeroWidthAndCentresOnAnEndStayFinite) {
  const FloatRange ranges[] = {
      FloatRange::linear(3.0f, 3.0f),
      FloatRange::power(3.0f, 3.0f, 2.0f),
      FloatRange::centred_power(3.0f, 3.0f, 2.0f, 3.0f),
  };
  for (const auto& r : ranges) {
    // Even 4, above the single value, gives 0 and not 1: the zero width is decided before the
    // value's position matters.
    for (const float x : {2.0f, 3.0f, 4.0f}) EXPECT_EQ(r.normalize(x), 0.0f);
    for (const float n : {0.0f, 0.5f, 1.0f}) EXPECT_EQ(r.unnormalize(n), 3.0f);
  }
  const auto at_min = FloatRange::centred_power(0.0f, 10.0f, 2.0f, 0.0f);
  const auto at_max = FloatRange::centred_power(0.0f, 10.0f, 2.0f, 10.0f);
  EXPECT_EQ(at_min.normalize(0.0f), 0.5f);
  EXPECT_NEAR(at_min.normalize(10.0f), 1.0f, 1e-6f);
  // With the centre on the minimum the lower half has no width, so positions below 0.5 all give
  // the minimum. The range with its centre on the maximum mirrors this above 0.5.
  EXPECT_EQ(at_min.unnormalize(0.25f), 0.0f);
  EXPECT_EQ(at_max.normalize(10.0f), 0.5f);
  EXPECT_EQ(at_max.normalize(0.0f), 0.0f);
  EXPECT_EQ(at_max.unnormalize(0.75f), 10.0f);
  for (const auto& r : {at_min, at_max})
    for (float x = 0.0f; x <= 10.0f; x += 0.5f) EXPECT_TRUE(std::isfinite(r.normalize(x))) << x;
}

TEST(FloatRange, SnapsHalvesAwayFromZeroWithinTheRange) {
  EXPECT_EQ(kLinear.snap_to_step(2.3f, 0.5f), 2.5f);
  // 2.25 / 0.5 is 4.5, a tie, which goes up to 5 steps.
  EXPECT_EQ(kLinear.snap_to_step(2.25f, 0.5f), 2.5f);
  EXPECT_EQ(kLinear.snap_to_step(9.0f, 6.0f), 10.0f);  // 12 clamped
  // -0.25 is half a step and rounds away from zero to -0.5, which is then clamped to 0. Reversal
  // plays no part, as snapping works on plain values.
  EXPECT_EQ(kReversed.snap_to_step(-0.25f, 0.5f), 0.0f);
}

TEST(FloatRangeDeathTest, BrokenInvariantStopsTheProgram) {
  // Building such a range is allowed; the check strikes on first use. The death test runs that use
  // in a child process, so the test program itself goes on.
  const auto broken = FloatRange::linear(1.0f, 0.0f);
  EXPECT_DEATH(broken.normalize(0.5f), "min must not exceed max");
  const auto nan = FloatRange::linear(std::numeric_limits<float>::quiet_NaN(), 1.0f);
  // Each comparison with NaN is false, so the check has to require min <= max; looking for min >
  // max would let this through.
  EXPECT_DEATH(nan.snap_to_step(0.5f, 0.1f), "min must not exceed max");
}

constexpr IntRange kInt = IntRange::linear(2, 10);
constexpr IntRange kIntReversed = IntRange::reversed(kInt);

TEST(IntRange, MapsWithRoundingHalfAwayFromZero) {
  EXPECT_EQ(kInt.unnormalize(0.5f), 6);
  EXPECT_EQ(kInt.unnormalize(0.0625f), 3);  // 0.5 rounds up
  EXPECT_EQ(kInt.normalize(11), 1.0f);
  EXPECT_EQ(kInt.normalize(1), 0.0f);
  EXPECT_EQ(kInt.normalize(4), 0.25f);
  // 4 lies at (4 - 2) / 8 = 0.25, which the reversal turns into 0.75.
  EXPECT_EQ(kIntReversed.normalize(4), 0.75f);
  EXPECT_EQ(kIntReversed.unnormalize(0.75f), 4);
  EXPECT_EQ(kIntReversed.step_count(), 8u);
  EXPECT_EQ(kInt.unnormalize(std::numeric_limits<float>::quiet_NaN()), 2);
}

TEST(IntRange, ExtremesNeitherOverflowNorDivideByZero) {
  // The width 4294967295 does not fit a signed 32-bit int, and as a float it rounds up to
  // 4294967296, which would end one past INT32_MAX. The mapping therefore needs wider arithmetic.
  constexpr IntRange full = IntRange::linear(INT32_MIN, INT32_MAX);
  EXPECT_EQ(full.normalize(INT32_MIN), 0.0f);
  EXPECT_EQ(full.normalize(INT32_MAX), 1.0f);
  EXPECT_EQ(full.unnormalize(1.0f), INT32_MAX);
  EXPECT_EQ(full.unnormalize(0.0f), INT32_MIN);
  EXPECT_EQ(full.step_count(), 0xFFFFFFFFu);
  constexpr IntRange one = IntRange::linear(5, 5);
  EXPECT_EQ(one.normalize(5), 0.0f);
  EXPECT_EQ(one.normalize(7), 0.0f);
  EXPECT_EQ(one.unnormalize(1.0f), 5);
  EXPECT_EQ(one.step_count(), 0u);
}

// A reversed range built from temporaries and copied away keeps working once
// the temporaries are gone (AddressSanitizer reports any use of them).
TEST(ReversedRanges, BuiltFromTemporariesOwnTheirChain) {
  // Three reversals act as one, so 2 maps to 1 - 0.2 = 0.8.
  const FloatRange f = FloatRange::reversed(FloatRange::reversed(FloatRange::reversed(FloatRange::linear(0.0f, 10.0f))));
  const IntRange i = IntRange::reversed(IntRange::linear(2, 10));
  FloatRange copies[2] = {f, FloatRange::reversed(FloatRange::power(0.0f, 100.0f, 0.5f))};
  EXPECT_EQ(copies[0].kind(), FloatRange::Kind::Reversed);
  EXPECT_EQ(copies[0].normalize(2.0f), 0.8f);
  EXPECT_FLOAT_EQ(copies[0].unnormalize(0.8f), 2.0f);
  // 25 sits at 0.5 on the power range, and reversing 0.5 gives 0.5 again.
  EXPECT_EQ(copies[1].normalize(25.0f), 0.5f);
  EXPECT_EQ(copies[1].innermost().kind(), FloatRange::Kind::Power);
  EXPECT_EQ(i.normalize(4), 0.75f);
  EXPECT_EQ(i.unnormalize(0.75f), 4);
  // Reversal does not swap the bounds: min() stays the smaller plain value.
  EXPECT_EQ(i.min(), 2);
  EXPECT_EQ(i.max(), 10);
}

} // namespace
