#include "zt41/modulation.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace zt41::modulation;

// Gain of an ideal inverting summer from one input: 24 kΩ into the pot leg
// to ground, 43 kΩ into the virtual ground, 91 kΩ feedback.
double ideal_gain(double leg) {
  const double shunt = leg * 43000.0 / (leg + 43000.0);
  return -(shunt / (24000.0 + shunt)) / 43000.0 * 91000.0;
}

TEST(MixTransfer, TableFollowsTheSummingAmplifier) {
  const auto table = transfer_table();
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->size(), 65u);
  for (std::size_t j = 0; j < table->size(); ++j) {
    const double x = j / 64.0;
    const MixTransfer& t = (*table)[j];
    SCOPED_TRACE(testing::Message() << "position " << x);
    // Finite open-loop gain: within 1 % of the ideal amplifier (0.001 Ω pot
    // legs at the ends give a near-zero gain there).
    const double noise_ideal = ideal_gain(std::max(x * 25000.0, 0.001));
    const double osc3_ideal = ideal_gain(std::max((1.0 - x) * 25000.0, 0.001));
    EXPECT_NEAR(t.noise_gain, noise_ideal, 0.01 * std::fabs(noise_ideal) + 1e-6);
    EXPECT_NEAR(t.osc3_gain, osc3_ideal, 0.01 * std::fabs(osc3_ideal) + 1e-6);
    // The two sides of the pot mirror each other.
    const MixTransfer& m = (*table)[64 - j];
    EXPECT_NEAR(t.noise_gain, m.osc3_gain, 1e-9);
    EXPECT_NEAR(t.offset, m.offset, 1e-9);
    // Base current through the feedback resistor: a small positive offset;
    // feedback keeps the output stiff.
    EXPECT_GT(t.offset, 0.0);
    EXPECT_LT(t.offset, 0.1);
    EXPECT_GT(t.output_resistance, 5.0);
    EXPECT_LT(t.output_resistance, 50.0);
  }
  EXPECT_LT(std::fabs((*table)[0].noise_gain), 1e-6);
  EXPECT_LT(std::fabs((*table)[64].osc3_gain), 1e-6);
  EXPECT_NEAR((*table)[0].osc3_gain, ideal_gain(25000.0), 0.01);
}

TEST(MixTransfer, OneEntryMatchesTheTableAndClampsItsPosition) {
  const auto mid = transfer(0.5);
  ASSERT_TRUE(mid.has_value()) << mid.error();
  const auto table = transfer_table();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*mid, (*table)[32]);
  const auto below = transfer(-1.0);
  const auto above = transfer(2.0);
  ASSERT_TRUE(below.has_value() && above.has_value());
  EXPECT_EQ(*below, (*table)[0]);
  EXPECT_EQ(*above, (*table)[64]);
}

TEST(Wheels, ModWheelLaw) {
  const struct {
    double x, ohms;
  } cases[] = {
      {0.0, 0.0},
      {0.25, 29.5},
      {0.5, 95.1},
      {0.75, 349.0},
      {1.0, 685.0},
      {1.5, 685.0},
      {-1.0, 0.0},
      {0.125, 29.5 * (std::pow(81.0, 0.125 / 3) - 1) / (std::pow(81.0, 0.25 / 3) - 1)},
      {0.625, std::sqrt(95.1 * 349.0)},
  };
  for (const auto& c : cases) EXPECT_NEAR(mod_wheel_r(c.x), c.ohms, 1e-9 * c.ohms + 1e-12) << c.x;

  EXPECT_EQ(mod_wheel_r_drawn(0.0), 0.0);
  EXPECT_DOUBLE_EQ(mod_wheel_r_drawn(1.0), 1200.0);
  // Beyond the last point of a table whose last point is inside the travel.
  const WheelTable short_table{{{0.1, 10}, {0.2, 20}, {0.3, 40}, {0.5, 685}}};
  EXPECT_EQ(through(short_table, 0.8), 685.0);
}

TEST(Wheels, MidiWheelReproducesTheReferenceResponse) {
  EXPECT_EQ(midi_wheel(0.0), 0.0);
  EXPECT_EQ(midi_wheel(1.0), 1.0);
  EXPECT_EQ(midi_wheel(7.0), 1.0);
  EXPECT_EQ(midi_wheel(-1.0), 0.0);
  const struct {
    double m, ohms, lo, hi;
  } cases[] = {
      {16.0 / 127, through(MIDI_REFERENCE, 16.0 / 127), 0.0, 0.25},
      {32.0 / 127, 46.3, 0.25, 0.5},
      {64.0 / 127, 97.8, 0.5, 0.75},
      {96.0 / 127, 261.0, 0.5, 0.75},
      {120.0 / 127, through(MIDI_REFERENCE, 120.0 / 127), 0.75, 1.0},
  };
  for (const auto& c : cases) {
    const double x = midi_wheel(c.m);
    EXPECT_GT(x, c.lo) << c.m;
    EXPECT_LT(x, c.hi) << c.m;
    EXPECT_NEAR(mod_wheel_r(x), c.ohms, 1e-9 * c.ohms) << c.m;
  }
  double prev = 0.0;
  for (int i = 1; i <= 127; ++i) {
    const double x = midi_wheel(i / 127.0);
    EXPECT_GT(x, prev) << i;
    prev = x;
  }
}

} // namespace
