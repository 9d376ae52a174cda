#include "zt41/tuning.hpp"

#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pitch.hpp"

#include "zt41/expo.hpp"
#include "zt41/vco.hpp"

namespace {

using namespace zt41::tuning;
using zt41::vco::Vco;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double RATE = 48000;

// The keyboard law the voice falls back to: 0.0848 V per key.
double straight_law(int key) { return 0.0848 * key; }

TEST(OscDrive, RangeInputFollowsTheRangeStep) {
  const OscTuning t{500, 0.5, 0.3, 7.5};
  const struct {
    Range range;
    double volts;
  } cases[] = {{Range::Lo, -5 - 8.74 * 0.3}, {Range::R32, -5 - 4 * 0.3}, {Range::R16, -5 - 3 * 0.3},
               {Range::R8, -5 - 2 * 0.3},    {Range::R4, -5 - 0.3},      {Range::R2, -5.0}};
  for (const auto& c : cases) {
    const Drive d = osc_drive_with({0, false, 0.5}, t, Buses{}, c.range, 1.0);
    EXPECT_EQ(d.pairs[5].first, 15000.0);
    EXPECT_DOUBLE_EQ(d.pairs[5].second, c.volts) << name(c.range);
  }
}

TEST(OscDrive, ThirdOscillatorWithoutKeyboardControlHearsOnlyRangeAndKnob) {
  const OscTuning t{500, 0.5, 0.3, 7.5};
  const Buses quiet{6.12, 0.0, REST_BIAS};
  const Buses busy{8.12, 1.5, 3.0};
  zt41::expo::ExpoCircuit c;
  const Drive a = osc_drive_with({2, false, 0.3}, t, quiet, Range::R8, 0.0);
  const Drive b = osc_drive_with({2, false, 0.3}, t, busy, Range::R8, 3.4);
  EXPECT_FALSE(a.with_scale);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(a.pairs[i].first, INF) << i;
  EXPECT_EQ(a.pairs[6].first, 51100.0);
  EXPECT_EQ(a.input_current(c), b.input_current(c));

  // With OSC. 3 CONTROL set the same changes move it, and the knob source
  // sits behind a different resistance.
  const Drive on_a = osc_drive_with({2, true, 0.3}, t, quiet, Range::R8, 0.0);
  const Drive on_b = osc_drive_with({2, true, 0.3}, t, busy, Range::R8, 3.4);
  EXPECT_TRUE(on_a.with_scale);
  EXPECT_NE(on_a.input_current(c), on_b.input_current(c));
  EXPECT_NE(on_a.pairs[6].second, a.pairs[6].second);

  // Oscillator 1 has no knob; oscillator 2's knob feeds the summing node.
  const Drive one = osc_drive_with({0, false, 0.3}, t, quiet, Range::R8, 0.0);
  EXPECT_EQ(one.pairs[6].first, INF);
  EXPECT_EQ(one.g_aux, 0.0);
  const Drive two = osc_drive_with({1, false, 0.3}, t, quiet, Range::R8, 0.0);
  EXPECT_GT(two.g_aux, 1.0989010989010989e-05);
  EXPECT_NE(two.v_aux, osc_drive_with({1, false, 0.7}, t, quiet, Range::R8, 0.0).v_aux);
  zt41::expo::ExpoCircuit applied;
  two.apply(applied);
  EXPECT_EQ(applied.v_aux, two.v_aux);
  EXPECT_EQ(applied.g_aux, two.g_aux);
}

TEST(MeasureHz, CountsResetsAndGivesZeroWhenTooFewArrive) {
  // Exact periods from constant converter currents are checked in the
  // oscillator's tests; here the counter must agree with a plain count of
  // resets over a long run, and give 0 when the capacitor never resets.
  const double rate = 8000;
  Vco osc(4, rate);
  const double hz = measure_hz(osc, 6, rate, 4e-4);
  ASSERT_GT(hz, 100.0);
  EXPECT_EQ(osc.reset_count(), 9u); // stopped once 6 + 3 resets were seen
  Vco counter(4, rate);
  for (int i = 0; i < 4 * rate; ++i) counter.tick(4e-4, 0.0);
  const double counted = static_cast<double>(counter.reset_count()) / 4.0;
  EXPECT_NEAR(hz, counted, 0.5);

  Vco slow(4, 1000);
  EXPECT_EQ(measure_hz(slow, 6, 1000, 1e-5), 0.0);
  EXPECT_EQ(slow.sample_count(), 40000u); // gave up after 40 seconds
}

// Frequency of the ramp's downward mean crossings over `seconds` after a
// settling tenth of a second.
double ramp_hz(Vco& osc, double input, double seconds) {
  osc.start_at(0.0);
  for (int i = 0; i < static_cast<int>(RATE / 10); ++i) osc.tick(input, 0.0);
  std::vector<double> ramp(static_cast<std::size_t>(RATE * seconds));
  for (double& r : ramp) r = osc.tick(input, 0.0).ramp;
  return zt41_test::crossing_hz(ramp, RATE, zt41_test::Edge::Falling);
}

// Pitch (Hz) of an oscillator with its tuning at a range and key, measured
// independently of the tuning's own counter.
double pitch(Vco& osc, const OscIdentity& id, const OscTuning& t, Range range, int key) {
  const Drive d = osc_drive_with(id, t, Buses{}, range, straight_law(key));
  d.apply(osc.circuit);
  return ramp_hz(osc, d.input_current(osc.circuit), 2.0);
}

// One calibration of the first oscillator, shared by the pitch tests.
class Calibrated : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    osc1_.emplace(4, RATE);
    result_ = calibrate_buses(*osc1_, START, straight_law, Buses{}, RATE);
  }
  static inline std::optional<Vco> osc1_;
  static inline std::expected<OscTuning, std::string> result_;
};

TEST_F(Calibrated, FirstOscillatorPlaysKey16At880And220) {
  ASSERT_TRUE(result_) << result_.error();
  const OscTuning& t = *result_;
  EXPECT_NE(t.trim_bus, START.trim_bus);
  EXPECT_NE(t.range_step, START.range_step);
  // The converter is left holding the trim it was calibrated with.
  EXPECT_EQ(osc1_->circuit.r_scale, t.r_scale);
  EXPECT_EQ(osc1_->circuit.trim_pos, t.trim_pos);

  const double r2 = pitch(*osc1_, {0, false, 0.5}, t, Range::R2, 16);
  const double r8 = pitch(*osc1_, {0, false, 0.5}, t, Range::R8, 16);
  EXPECT_LT(std::fabs(std::log2(r2 / 880.0)), 2e-6) << r2;
  EXPECT_LT(std::fabs(std::log2(r8 / 220.0)), 2e-6) << r8;
  // The range step moves only the other ranges: R2 is still where the trim
  // bus search left it.
  OscTuning other_step = t;
  other_step.range_step += 0.05;
  EXPECT_EQ(pitch(*osc1_, {0, false, 0.5}, other_step, Range::R2, 16), r2);
}

TEST_F(Calibrated, SecondAndThirdOscillatorsPlayKeys4And40) {
  ASSERT_TRUE(result_) << result_.error();
  for (std::size_t index : {1u, 2u}) {
    const OscIdentity id{index, true, 0.5};
    Vco osc(4, RATE);
    const Tuner tuner{id, straight_law, RATE, Buses{}};
    OscTuning t = *result_;
    ASSERT_TRUE(tuner.range_and_scale(osc, t)) << index;
    EXPECT_EQ(t.trim_bus, result_->trim_bus);
    EXPECT_EQ(t.range_step, result_->range_step);
    const double low = pitch(osc, id, t, Range::R2, 4);
    const double high = pitch(osc, id, t, Range::R2, 40);
    EXPECT_LT(std::fabs(std::log2(low / 440.0)), 2e-6) << index << ": " << low;
    EXPECT_LT(std::fabs(std::log2(high / 3520.0)), 2e-6) << index << ": " << high;
  }
}

TEST(Calibration, FailedMeasurementIsReportedAndKeepsTheLastGoodTrim) {
  // A low rate keeps the 40-second give-up short.
  const double rate = 500;
  {
    // No key makes the oscillator run: the converter trim stops at once.
    Vco osc(4, rate);
    const Tuner tuner{{0, false, 0.5}, [](int) { return -1000.0; }, rate, Buses{}};
    OscTuning t = START;
    const auto r = tuner.range_and_scale(osc, t);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no frequency"), std::string::npos) << r.error();
    EXPECT_EQ(t, START);
    EXPECT_EQ(osc.circuit.r_scale, START.r_scale);
    EXPECT_EQ(osc.circuit.trim_pos, START.trim_pos);
    const auto all = calibrate_buses(osc, START, [](int) { return -1000.0; }, Buses{}, rate);
    ASSERT_FALSE(all);
  }
  {
    // Keys 4 and 40 are sound but key 16 is dead: the converter trim is
    // found, the trim bus search reports the failure and nothing turns NaN.
    Vco osc(4, rate);
    const KeyboardLaw law = [](int key) { return key == 16 ? -1000.0 : straight_law(key); };
    const auto r = calibrate_buses(osc, START, law, Buses{}, rate);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trim bus"), std::string::npos) << r.error();
    EXPECT_TRUE(std::isfinite(osc.circuit.r_scale));
    EXPECT_TRUE(std::isfinite(osc.circuit.trim_pos));
    EXPECT_NE(osc.circuit.r_scale, START.r_scale);
  }
}

} // namespace
