/*
 * Checks the conversions between knob position, wiper fraction and semitones for both pots.
 * semitones and wiper undo each other, as do wiper_at and knob_at, whose flag selects either an
 * even semitone scale or interpolation between dial marks. Out-of-range input is held at the
 * nearest end.
 */
#include "zt41/freq_dial.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace zt41::freq_dial;

constexpr Pot POTS[] = {Pot::Osc2, Pot::Osc3};

TEST(FreqDial, RangesAndCentre) {
  const struct {
    Pot pot;
    double lo, hi;
  } ranges[] = {{Pot::Osc2, -8.564, 8.238}, {Pot::Osc3, -8.63, 8.22}};
  for (const auto& r : ranges) {
    EXPECT_EQ(semitones(r.pot, 0.5), 0.0);
    EXPECT_NEAR(semitones(r.pot, 0.0), r.lo, 0.01);
    EXPECT_NEAR(semitones(r.pot, 1.0), r.hi, 0.01);
    EXPECT_EQ(semitones(r.pot, -3.0), semitones(r.pot, 0.0));
    EXPECT_EQ(semitones(r.pot, 3.0), semitones(r.pot, 1.0));
    // Beyond the ends: exactly 0 or 1.
    EXPECT_EQ(wiper(r.pot, -20.0), 0.0);
    // Exact equality: the inverse must leave no rounding residue at the ends of the travel.
    EXPECT_EQ(wiper(r.pot, semitones(r.pot, 0.0)), 0.0);
    EXPECT_EQ(wiper(r.pot, 20.0), 1.0);
    EXPECT_EQ(wiper(r.pot, semitones(r.pot, 1.0)), 1.0);
    for (bool dial : {false, true}) EXPECT_NEAR(wiper_at(r.pot, dial, 0.5), 0.5, 1e-15);
  }
}

TEST(FreqDial, SemitoneModeSpansPlusMinusSevenAndAHalf) {
  for (Pot pot : POTS) {
    const double w0 = wiper_at(pot, false, 0.0);
    const double w1 = wiper_at(pot, false, 1.0);
    // The pots reach beyond 8.2 semitones each way, so 7.5 leaves the wiper short of both ends.
    EXPECT_GT(w0, 0.0);
    EXPECT_LT(w1, 1.0);
    EXPECT_NEAR(semitones(pot, w0), -7.5, 1e-12);
    EXPECT_NEAR(semitones(pot, w1), 7.5, 1e-12);
    // Steps of 0.25 are exact in binary, so the loop reaches 8.0 itself, still inside both pots'
    // ranges and therefore unclamped.
    for (double s = -8.0; s <= 8.0; s += 0.25) EXPECT_NEAR(semitones(pot, wiper(pot, s)), s, 1e-12) << s;
  }
}

TEST(FreqDial, DialPoints) {
  const struct {
    Pot pot;
    double knob, wiper;
  } points[] = {
      {Pot::Osc2, 0.0, 0.0334},       {Pot::Osc2, 1.0 / 6.0, 0.1195}, {Pot::Osc2, 5.0 / 6.0, 0.9},
      {Pot::Osc2, 1.0, 1.0},          {Pot::Osc3, 0.0, 0.0008},       {Pot::Osc3, 1.0 / 6.0, 0.106},
      {Pot::Osc3, 5.0 / 6.0, 0.9209}, {Pot::Osc3, 0.5, 0.5},
  };
  for (const auto& p : points) {
    EXPECT_EQ(wiper_at(p.pot, true, p.knob), p.wiper) << p.knob;
    EXPECT_EQ(knob_at(p.pot, true, p.wiper), p.knob) << p.wiper;
  }
  // 1/12 is halfway between the marks at 0 and 1/6, so linear interpolation gives their mean,
  // 0.07645.
  EXPECT_NEAR(wiper_at(Pot::Osc2, true, 1.0 / 12.0), (0.0334 + 0.1195) / 2, 1e-15);
  EXPECT_EQ(knob_at(Pot::Osc2, true, 0.02), 0.0); // below the first dial mark
  EXPECT_EQ(knob_at(Pot::Osc3, true, 0.0), 0.0);
  EXPECT_EQ(wiper_at(Pot::Osc2, true, -1.0), 0.0334);
  // NaN lands on the lower end instead of spreading into the result.
  EXPECT_EQ(wiper_at(Pot::Osc2, true, std::nan("")), 0.0334);
}

TEST(FreqDial, KnobAndWiperRoundTrip) {
  for (Pot pot : POTS)
    for (bool dial : {false, true})
      for (int i = 0; i <= 96; ++i) {
        // 96 is a multiple of 6, so the grid includes the marks at 1/6 (i = 16) and 5/6 (i = 80)
        // as well as both ends.
        const double k = i / 96.0;
        EXPECT_NEAR(knob_at(pot, dial, wiper_at(pot, dial, k)), k, 1e-12)
            << "pot " << static_cast<int>(pot) << " dial " << dial << " knob " << k;
      }
}

} // namespace
