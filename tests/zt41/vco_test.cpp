#include "zt41/vco.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/pitch.hpp"

#include "support/alloc_probe.hpp"
#include "zt41/ulp.hpp"

namespace {

using zt41::vco::Vco;
using zt41::vco::VCO_SHAPE;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(VcoShape, MeasuredRowsAreReproducedAndTheFoldIsARoundedV) {
  const struct {
    double v, value;
  } rows[] = {{-4.6, 2.090265},    {-4.1, 1.64134},     {-3.1, 0.743057},   {-2.1, -0.155574},
              {-1.1, -1.05435},    {-0.2, -1.86324},    {-0.04, -1.985863}, {0.0, -1.976304},
              {0.4, -1.668029},    {1.4, -0.785408},    {2.4, 0.113679},    {3.4, 1.017417},
              {4.3, 1.832766}};
  for (const auto& r : rows) {
    const auto i = static_cast<std::size_t>(std::lround((r.v + 4.6) / 0.01));
    EXPECT_EQ(VCO_SHAPE[i], r.value) << r.v;
  }
  // Falls to its minimum at entry 456 and rises after it, never steeper than
  // the straight branches (about 0.9 per volt).
  const auto lowest = std::min_element(VCO_SHAPE.begin(), VCO_SHAPE.end()) - VCO_SHAPE.begin();
  EXPECT_EQ(lowest, 456);
  for (std::size_t i = 1; i < VCO_SHAPE.size(); ++i) {
    const double slope = (VCO_SHAPE[i] - VCO_SHAPE[i - 1]) / 0.01;
    if (i <= 456) EXPECT_LT(slope, 0.0) << i;
    else EXPECT_GT(slope, 0.0) << i;
    EXPECT_LT(std::fabs(slope), 0.91) << i;
  }
  // The interpolating fold passes through the grid, and off-grid or NaN
  // voltages read the end cells instead of leaving the table.
  for (std::size_t i : {1u, 300u, 456u, 888u}) {
    EXPECT_NEAR(zt41::vco::shape(-4.6 + 0.01 * static_cast<double>(i)), VCO_SHAPE[i], 1e-12) << i;
  }
  EXPECT_EQ(zt41::vco::shape(-50.0), VCO_SHAPE[1]);
  EXPECT_EQ(zt41::vco::shape(50.0), VCO_SHAPE[889]);
  EXPECT_EQ(zt41::vco::shape(NaN), VCO_SHAPE[1]);
}

TEST(Vco, OversamplingFactorFromRequest) {
  const struct {
    unsigned requested, factor;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 8}, {9, 8}, {100, 8}};
  for (const auto& c : cases) {
    const Vco osc(c.requested, 48000);
    EXPECT_EQ(osc.factor(), c.factor) << c.requested;
    EXPECT_DOUBLE_EQ(osc.step(), 1.0 / (48000.0 * c.factor)) << c.requested;
  }
}

// The reset delay for a downward slope s (V/s), from the oscillator's knees.
double delay_for(const Vco& o, double s) {
  const double j = std::log(s);
  if (j <= o.delay_knees[0]) return o.delay_times[0];
  if (j > o.delay_knees[7]) return o.delay_times[7];
  for (std::size_t i = 0; i < 7; ++i) {
    if (j <= o.delay_knees[i + 1]) {
      const double t = (j - o.delay_knees[i]) / (o.delay_knees[i + 1] - o.delay_knees[i]);
      return o.delay_times[i] + t * (o.delay_times[i + 1] - o.delay_times[i]);
    }
  }
  return o.delay_times[7];
}

// Closed-form cycle of a capacitor charged by I0 + b x: reset, hold, ramp
// down to the trigger level, delayed reset.
struct Cycle {
  double period;  // s
  double reset_x; // capacitor voltage right after a reset
  double a, tau;
};
Cycle closed_form(const Vco& o, double l0, double b) {
  const double c = o.timing_cap + o.stray_cap;
  const double i0 = l0 - o.leak_current;
  const double a = i0 / b, tau = c / b;
  const double delay = delay_for(o, (i0 + b * o.trigger_level) / c);
  const double before = (o.trigger_level + a) * std::exp(-delay / tau) - a;
  const double reset_x = o.reset_level - o.reset_lag * (i0 + b * before) / c;
  const double fall = tau * std::log((a + reset_x) / (a + o.trigger_level));
  return {o.reset_pulse + fall + delay, reset_x, a, tau};
}

// Reset times (samples) of `periods` cycles at constant converter currents.
std::vector<double> reset_times(Vco& osc, double l0, double b, double width, std::size_t periods,
                                std::vector<double>* pulse = nullptr) {
  std::vector<double> times;
  for (int n = 0; n < 10'000'000 && times.size() < periods; ++n) {
    const auto out = osc.tick_current(l0, b, width);
    if (pulse) pulse->push_back(out.pulse);
    if (const auto t = osc.reset_in_last_tick()) times.push_back(*t);
  }
  return times;
}

TEST(Vco, PeriodAtConstantCurrentsMatchesTheClosedForm) {
  const double rate = 48000;
  const struct {
    double l0;     // A
    double b;      // S
  } currents[] = {
      {2e-6, 2e-6 / 66},   // slope below the first delay knee
      {4e-5, 4e-5 / 66},   // between knees
      {6e-4, 6e-4 / 66},   // above the last knee
      {4e-5, 4e-5 / 6.6},  // strongly curved ramp
  };
  for (const auto& c : currents) {
    for (unsigned factor : {1u, 4u, 8u}) {
      Vco osc(factor, rate);
      const double expected = closed_form(osc, c.l0, c.b).period * rate;
      const auto t = reset_times(osc, c.l0, c.b, 0.0, 40);
      ASSERT_EQ(t.size(), 40u);
      for (std::size_t i = 3; i < t.size(); ++i) {
        EXPECT_NEAR(t[i] - t[i - 1], expected, 1e-9 * expected) << c.l0 << " x" << factor;
      }
    }
  }
}

TEST(Vco, ZeroOrNaNConductanceIsFlooredAndRampsLinearly) {
  // Equal currents at both collector voltages give b = 0: the capacitor must
  // still ramp (as a straight line) rather than turn infinite. The floored
  // conductance puts the asymptote ~1e10 V away, so the closed form loses
  // digits: the period holds to 1e-3.
  const double rate = 48000, l0 = 4e-5;
  for (double b : {0.0, -1e-9, NaN}) {
    Vco osc(4, rate);
    const double c = osc.timing_cap + osc.stray_cap;
    const double i0 = l0 - osc.leak_current;
    const double delay = delay_for(osc, i0 / c);
    const double reset_x = osc.reset_level - osc.reset_lag * i0 / c;
    const double expected = (osc.reset_pulse + (reset_x - osc.trigger_level) * c / i0 + delay) * rate;
    const auto t = reset_times(osc, l0, b, 0.0, 10);
    ASSERT_EQ(t.size(), 10u) << b;
    EXPECT_NEAR(t[9] - t[8], expected, 1e-3 * expected) << b;
    EXPECT_TRUE(std::isfinite(osc.x)) << b;
  }
}

TEST(Vco, WiderSettingHoldsThePulseOnLonger) {
  // Factor 1 (no decimation filter): the mean pulse output over whole periods
  // gives the duty cycle.
  const double rate = 48000, l0 = 2e-5, b = l0 / 66;
  double means[2];
  int k = 0;
  for (double width : {0.0, -2.5}) {
    Vco osc(1, rate);
    const Cycle cyc = closed_form(osc, l0, b);
    const double xp = (osc.pulse_offset + width * osc.pulse_width_gain - osc.out_offset) / osc.out_gain -
                      osc.pulse_bias;
    const double to_threshold = osc.reset_pulse + cyc.tau * std::log((cyc.a + cyc.reset_x) / (cyc.a + xp));
    const double on = cyc.period - to_threshold - osc.pulse_on_delay + osc.pulse_off_delay;
    const double expected_mean = osc.pulse_off_level + (osc.pulse_on_level - osc.pulse_off_level) * on / cyc.period;

    std::vector<double> pulse;
    const auto t = reset_times(osc, l0, b, width, 203, &pulse);
    ASSERT_EQ(t.size(), 203u);
    const auto first = static_cast<std::size_t>(std::ceil(t[2])) + 1;
    const auto last = static_cast<std::size_t>(std::ceil(t[202])) + 1;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += pulse[i];
    means[k] = sum / static_cast<double>(last - first);
    EXPECT_NEAR(means[k], expected_mean, 2e-3) << width;
    ++k;
  }
  // The threshold moves up by 2.49575 V on the ramp node: on for longer.
  EXPECT_LT(means[1], means[0] - 0.5);
}

TEST(Vco, EventsDueTogetherTakeTheirOrder) {
  // One sub-step of 1 us per sample.
  const double rate = 1e6, l0 = 1e-5, b = 1e-7;
  {
    // A reset and a pulse-off due together: the reset goes first and, with
    // the pulse on, re-arms the pulse-off with its full delay.
    Vco osc(1, rate);
    osc.x = -1.0;
    osc.pulse = true;
    osc.reset = {true, 0.5e-6};
    osc.pulse_off = {true, 0.5e-6};
    osc.tick_current(l0, b, 0.0);
    EXPECT_EQ(osc.reset_count(), 1u);
    EXPECT_TRUE(osc.pulse);
    ASSERT_TRUE(osc.pulse_off.armed);
    EXPECT_NEAR(osc.pulse_off.left, osc.pulse_off_delay - 0.5e-6, 1e-15);
  }
  {
    // A pulse-off and a pulse-on due together with the pulse off: off first
    // (nothing to do), then on.
    Vco osc(1, rate);
    osc.x = -1.0;
    osc.pulse_off = {true, 0.5e-6};
    osc.pulse_on = {true, 0.5e-6};
    osc.tick_current(l0, b, 0.0);
    EXPECT_TRUE(osc.pulse);
    EXPECT_FALSE(osc.pulse_on.armed);
    EXPECT_FALSE(osc.pulse_off.armed);
  }
  {
    // A reset due exactly at the end of the sub-step waits for the next one.
    Vco osc(1, rate);
    osc.x = -1.0;
    osc.reset = {true, osc.step()};
    osc.tick_current(l0, b, 0.0);
    EXPECT_EQ(osc.reset_count(), 0u);
    EXPECT_TRUE(osc.reset.armed);
    EXPECT_EQ(osc.reset.left, 0.0);
    osc.tick_current(l0, b, 0.0);
    EXPECT_EQ(osc.reset_count(), 1u);
    EXPECT_NEAR(osc.last_reset_time(), 1e-9, 1e-15);
  }
  {
    // While the hold timer runs the capacitor stays put, but armed events
    // still fire.
    Vco osc(1, rate);
    osc.x = -1.0;
    osc.hold = 2 * osc.step();
    osc.pulse_on = {true, 0.5e-6};
    osc.tick_current(l0, b, 0.0);
    EXPECT_EQ(osc.x, -1.0);
    EXPECT_TRUE(osc.pulse);
    EXPECT_NEAR(osc.hold, osc.step(), 1e-18);
  }
}

TEST(Vco, StartAtPlacesTheCapacitorAndClearsTheCounters) {
  const struct {
    double phase, fraction;
  } cases[] = {{1.0, 0.98}, {5.0, 0.98}, {0.5, 0.5}, {0.0, 0.0}, {-0.3, 0.0}, {NaN, 0.0}};
  for (const auto& c : cases) {
    Vco osc(4, 48000);
    for (int i = 0; i < 500; ++i) osc.tick_current(4e-5, 4e-5 / 66, -1.5);
    ASSERT_GT(osc.reset_count(), 0u);
    osc.start_at(c.phase);
    EXPECT_DOUBLE_EQ(osc.x, osc.reset_level + c.fraction * (osc.trigger_level - osc.reset_level))
        << c.phase;
    EXPECT_EQ(osc.reset_count(), 0u);
    EXPECT_EQ(osc.sample_count(), 0u);
    EXPECT_EQ(osc.last_reset_time(), 0.0);
    EXPECT_FALSE(osc.pulse || osc.reset.armed || osc.pulse_on.armed || osc.pulse_off.armed);
    EXPECT_EQ(osc.hold, 0.0);
    // Histories cleared: the first sample after a restart is silent.
    const auto out = osc.tick_current(4e-5, 4e-5 / 66, 0.0);
    EXPECT_EQ(out.ramp, 0.0);
    EXPECT_EQ(out.pulse, 0.0);
  }
}

// Frequency of the ramp's downward mean crossings over `seconds` after a
// settling tenth of a second.
double ramp_hz(Vco& osc, double rate, double input, double seconds) {
  for (int i = 0; i < static_cast<int>(rate / 10); ++i) osc.tick(input, 0.0);
  std::vector<double> ramp(static_cast<std::size_t>(rate * seconds));
  for (double& r : ramp) r = osc.tick(input, 0.0).ramp;
  return zt41_test::crossing_hz(ramp, rate, zt41_test::Edge::Falling);
}

TEST(Vco, TableAndExactConverterPlayTheSamePitch) {
  const double rate = 48000, input = 4e-4; // about 680 Hz
  Vco exact(4, rate);
  const double f_exact = ramp_hz(exact, rate, input, 0.5);
  Vco table(4, rate);
  table.prepare(1);
  ASSERT_TRUE(table.table());
  table.set_oversample(2); // not the prepared factor: ignored
  EXPECT_EQ(table.factor(), 4u);
  table.set_oversample(1);
  EXPECT_EQ(table.factor(), 1u);
  EXPECT_DOUBLE_EQ(table.step(), 1.0 / rate);
  table.table_mode = true;
  zt41::ulp::FastScope fast(true);
  const double f_table = ramp_hz(table, rate, input, 0.5);
  EXPECT_GT(f_exact, 100.0);
  EXPECT_NEAR(f_table / f_exact, 1.0, 1e-5); // well under a hundredth of a cent
  table.set_oversample(4);
  EXPECT_EQ(table.factor(), 4u);
  EXPECT_DOUBLE_EQ(table.step(), 1.0 / (4 * rate));

  // One table per circuit and temperature in the process.
  Vco same(4, rate);
  same.prepare(1);
  EXPECT_EQ(same.table(), table.table());
  Vco warmer(4, rate);
  warmer.circuit_temp = 25.000000000000004;
  warmer.prepare(1);
  EXPECT_NE(warmer.table(), table.table());
}

TEST(Vco, UnusableConverterCurrentsPlayAtTheLimit) {
  // NaN and far too large inputs both give the fixed 5 mA pair.
  Vco nan_in(4, 48000), huge_in(4, 48000), limit(4, 48000);
  for (int i = 0; i < 2000; ++i) {
    const auto a = nan_in.tick(NaN, 0.0);
    const auto b = huge_in.tick(1.0, 0.0);
    const auto c = limit.tick_current(zt41::vco::LIMIT_L0,
                                      (zt41::vco::LIMIT_L0 - zt41::vco::LIMIT_L4) / 4, 0.0);
    ASSERT_TRUE(std::isfinite(a.ramp) && std::isfinite(a.triangle) && std::isfinite(a.pulse));
    ASSERT_EQ(a.ramp, c.ramp);
    ASSERT_EQ(b.ramp, c.ramp);
    ASSERT_EQ(b.triangle, c.triangle);
  }
  EXPECT_GT(limit.reset_count(), 100u);
}

TEST(Vco, TicksAllocateNothing) {
  const double rate = 48000;
  Vco exact(4, rate);
  Vco table(4, rate);
  table.prepare(1);
  table.set_oversample(1);
  table.table_mode = true;
  for (int i = 0; i < 100; ++i) {
    exact.tick(4e-4, 0.0);
    table.tick(4e-4, 0.0);
  }
  double sum = 0;
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 4000; ++i) {
    // A changing input misses the converter memo every sample.
    const double input = 4e-4 * (1.0 + 0.01 * std::sin(i * 0.01));
    sum += exact.tick(input, -2.5).ramp;
    {
      zt41::ulp::FastScope fast(true);
      sum += table.tick(input, -1.5).triangle;
    }
  }
  EXPECT_GT(exact.reset_count(), 20u);
  EXPECT_GT(table.reset_count(), 20u);
  table.set_oversample(4);
  exact.start_at(0.3);
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
