/*
 * Runs a preamplifier in three modes, the full circuit, the reduced analytic model and the delayed
 * analytic model, and requires them to agree in gain, timing and coupled output current. Most
 * tests copy one prepared object and switch the copies, so that the modes start from the same
 * state. Sine bursts from burst() drive them, and ac_rms() and lag() reduce the recordings to a
 * level and a shift. The remaining tests cover the rails, the lamp, settling, allocation and the
 * permitted delays.
 */
#include "zt41/preamp.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using namespace zt41::preamp;
using zt41::voice::Quality;

constexpr double RATE = 48000;

Preamp made(double pot = 125000) {
  auto p = Preamp::make(PreampCircuit::standard(), RATE, pot);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// A 440 Hz burst of `amplitude` volts from sample 100 to 4900.
double burst(int i, double amplitude) {
  // The phase counts from sample 0, not from the start of the burst, so calls with the same index
  // give the same input to different objects.
  return i > 100 && i < 4900 ? amplitude * std::sin(2 * std::numbers::pi * 440 * i / RATE) : 0.0;
}

std::vector<double> run(Preamp& p, int n, double amplitude) {
  std::vector<double> out(n);
  for (int i = 0; i < n; ++i) out[i] = p.tick(burst(i, amplitude)).voltage;
  return out;
}

double ac_rms(const std::vector<double>& v, int from, int to) {
  double mean = 0, sum = 0;
  // The mean is removed first so that a constant offset in one mode does not count as signal. The
  // range excludes `to`, which must be greater than `from`.
  for (int i = from; i < to; ++i) mean += v[i];
  mean /= to - from;
  for (int i = from; i < to; ++i) sum += (v[i] - mean) * (v[i] - mean);
  return std::sqrt(sum / (to - from));
}

// The shift (samples) of `late` against `early` with the largest correlation.
int lag(const std::vector<double>& early, const std::vector<double>& late) {
  // A positive result means that `late` trails by that many samples. One period of 440 Hz is about
  // 109 samples, so for a true shift of 44.5 the next peak, near -64.5, falls outside the search.
  // The vectors need at least 4060 entries, because i + l reaches 4059.
  int best = 0;
  double top = -1e300;
  for (int l = -60; l <= 60; ++l) {
    double s = 0;
    for (int i = 1000; i < 4000; ++i) s += early[i] * late[i + l];
    if (s > top) {
      top = s;
      best = l;
    }
  }
  return best;
}

TEST(PreampAnalytic, SoftLimitsAndLampLaw) {
  // The points fit a parabolic knee reaching 0.3 to either side of a rail. At an input of 9.9 the
  // output is 9.9 - 0.3 x 0.3 / 1.2 = 9.825; at 9.6 it still equals the input, and from 10.2 on it
  // is the rail. The lower rail at -7.3 mirrors this.
  const struct {
    double a, limited;
  } limits[] = {
      {0.0, 0.0},   {9.6, 9.6},        {9.9, 9.9 - 0.09 / 1.2}, {10.2, 9.9},  {11.0, 9.9},
      {1e9, 9.9},   {-7.0, -7.0},      {-7.3, -7.3 + 0.09 / 1.2}, {-7.6, -7.3}, {-50.0, -7.3},
  };
  for (const auto& c : limits) EXPECT_NEAR(soft_limit(c.a), c.limited, 1e-12) << c.a;
  // Continuous and never past the rails.
  for (double a = -12; a < 12; a += 0.001) {
    EXPECT_LE(soft_limit(a), 9.9 + 1e-12);
    EXPECT_GE(soft_limit(a), -7.3 - 1e-12);
    // Steps of 0.001 may change the output by less than 0.0011, which rules out a jump where the
    // pieces meet.
    EXPECT_LT(std::fabs(soft_limit(a + 0.001) - soft_limit(a)), 0.0011) << a;
  }
  // Linear between 1.375 and 1.775 and constant outside: 1.575 is halfway and gives 1.004 / 2 =
  // 0.502.
  const struct {
    double peak, lamp;
  } lamps[] = {{-5, 0}, {0, 0}, {1.375, 0}, {1.575, 0.502}, {1.775, 1.004}, {9.9, 1.004}};
  for (const auto& c : lamps) EXPECT_NEAR(lamp_level(c.peak), c.lamp, 1e-12) << c.peak;
}

TEST(Preamp, AnalyticModelsMatchTheCircuitInGainAndLatency) {
  Preamp full = made();
  Preamp reduced = full;
  Preamp delayed = full;
  reduced.set_quality(Quality::Potato);
  delayed.set_delayed(true);
  EXPECT_EQ(delayed.delayed_block().delay, 11u); // 2 x (44.5 - 39)
  constexpr int n = 5200;
  const auto a = run(full, n, 0.005);
  const auto b = run(reduced, n, 0.005);
  const auto c = run(delayed, n, 0.005);
  // The window of 2400 samples holds exactly 22 periods of 440 Hz, so no partial period distorts
  // the mean or the RMS.
  const double gain = ac_rms(a, 2400, 4800);
  EXPECT_GT(gain, 0.1);
  EXPECT_NEAR(ac_rms(b, 2400, 4800), gain, 0.01 * gain);
  EXPECT_NEAR(ac_rms(c, 2400, 4800), gain, 0.01 * gain);
  // Base-rate analytic runs 44.5 samples ahead; the delayed path lines up.
  const int ahead = lag(b, a);
  // The true shift lies between two samples, so either neighbour may win.
  EXPECT_GE(ahead, 44);
  EXPECT_LE(ahead, 45);
  EXPECT_EQ(lag(c, a), 0);
  EXPECT_EQ(full.failures(), 0u);
}

TEST(Preamp, OutputCouplingMatchesTheCircuitNearItsCorner) {
  // 5 Hz, near the output coupling's corner: the analytic models' coupling
  // runs at the base rate in both analytic modes.
  constexpr double rate = 12000;
  auto made_slow = Preamp::make(PreampCircuit::standard(), rate, 125000);
  ASSERT_TRUE(made_slow);
  Preamp full = *made_slow, reduced = *made_slow, delayed = *made_slow;
  reduced.set_quality(Quality::Potato);
  delayed.set_delayed(true);
  double a = 0, b = 0, c = 0;
  for (int i = 0; i < 12000; ++i) {
    const double x = 0.002 * std::sin(2 * std::numbers::pi * 5 * i / rate);
    const double fa = full.tick(x).current, fb = reduced.tick(x).current, fc = delayed.tick(x).current;
    // The first half second is left to settle. The remaining 6000 samples are 2.5 periods of 5 Hz,
    // and a squared sine averages correctly over whole half periods.
    if (i >= 6000) {
      a += fa * fa;
      b += fb * fb;
      c += fc * fc;
    }
  }
  EXPECT_GT(a, 0.0);
  // The circuit is allowed 5 %. The two analytic modes share the coupling model and must agree ten
  // times more closely.
  EXPECT_NEAR(std::sqrt(b / a), 1.0, 0.05);
  EXPECT_NEAR(std::sqrt(c / b), 1.0, 0.005);
}

TEST(Preamp, LargeInputsStayWithinTheRailsAndLightTheLamp) {
  for (bool delayed : {false, true}) {
    Preamp p = made();
    p.set_quality(Quality::Potato);
    p.set_delayed(delayed);
    // Inverted start values, so that the first sample replaces them.
    double hi = -1e9, lo = 1e9, lamp = 0;
    for (int i = 0; i < 4800; ++i) {
      const PreampOut o = p.tick(burst(i, 1.0));
      hi = std::max(hi, o.voltage);
      lo = std::min(lo, o.voltage);
      lamp = std::max(lamp, o.lamp);
    }
    // The decimator of the delayed path rings past the clipped edges.
    const double ring = delayed ? 0.6 : 1e-12;
    EXPECT_LE(hi, 9.9 + ring);
    EXPECT_GT(hi, 9.5);
    EXPECT_GE(lo, -7.3 - ring);
    EXPECT_LT(lo, -7.0);
    EXPECT_NEAR(lamp, 1.004, 1e-9);
  }
  // The lamp circuit lights too, and stays dark for a small signal.
  Preamp loud = made();
  // Copied before the first tick, so the two differ only in the signal they receive.
  Preamp quiet = loud;
  double lit = 0, dark = 0;
  for (int i = 0; i < 2400; ++i) {
    lit = std::max(lit, loud.tick(burst(i, 1.0)).lamp);
    dark = std::max(dark, quiet.tick(burst(i, 0.001)).lamp);
  }
  EXPECT_GT(lit, 0.5);
  EXPECT_LT(dark, 0.01);
}

TEST(Preamp, SilenceSettlesAndTheOutputCurrentDecays) {
  for (Quality q : {Quality::NoCompromises, Quality::Potato}) {
    Preamp p = made();
    p.set_quality(q);
    for (int i = 0; i < 4800; ++i) p.tick(burst(i, 0.02));
    PreampOut o{};
    double previous = 0;
    // 0.5 s of silence: 15 time constants of the 33 ms output coupling.
    for (int i = 0; i < 24000; ++i) {
      previous = o.voltage;
      o = p.tick(0.0);
    }
    EXPECT_NEAR(o.voltage, previous, 1e-6);
    // After 15 time constants a factor of about 3e-7 remains, so even a starting current of 3 mA
    // ends below this limit.
    EXPECT_LT(std::fabs(o.current), 1e-9);
  }
}

TEST(Preamp, UncoupledOutputGivesNoCurrentInEveryMode) {
  for (int mode = 0; mode < 3; ++mode) {
    Preamp p = made();
    p.coupled = false;
    if (mode == 1) p.set_quality(Quality::Potato);
    if (mode == 2) p.set_delayed(true);
    // Exact zero is required, not merely a small current, and a signal is present for most of the
    // run.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p.tick(burst(i, 0.01)).current, 0.0) << mode;
  }
}

TEST(Preamp, InputPotAndTicksAllocateNothing) {
  Preamp p = made(0);
  // Changes the pot in place. It is in series with 1 kOhm, so 500 kOhm reads back as 501000. With
  // 96.6 kOhm behind it, the level relative to a pot at zero is (1 + 96.6) / (501 + 96.6), about
  // 0.163.
  p.set_ext_r(500000);
  EXPECT_EQ(p.amplifier().parts[0].resistance, 501000.0);
  Preamp loud = made(0);
  // Placed after both objects are built, so only the mode changes and ticks are counted.
  zt41_test::AllocProbe probe;
  double quiet_rms = 0, loud_rms = 0;
  for (int mode = 0; mode < 3; ++mode) {
    for (Preamp* q : {&p, &loud}) {
      q->set_quality(mode == 1 ? Quality::Potato : Quality::NoCompromises);
      q->set_delayed(mode == 2);
    }
    for (int i = 0; i < 2000; ++i) {
      // The offset of 200 skips the silent start of the burst; the index ends at 2199, well before
      // the burst does.
      const double x = burst(i + 200, 0.002);
      const double a = p.tick(x).voltage, b = loud.tick(x).voltage;
      if (i >= 1000) {
        quiet_rms += a * a;
        loud_rms += b * b;
      }
    }
  }
  EXPECT_EQ(probe.count(), 0u);
  // 501 kOhm in front of the 96.6 kOhm input against 1 kOhm: about 1/5.
  EXPECT_NEAR(std::sqrt(quiet_rms / loud_rms), 97600.0 / 597600.0, 0.02);
}

TEST(PreampDeathTest, DelayLineOutOfRangePanics) {
  // The delay is twice the latency beyond 39 samples: 2 x (100 - 39) = 122 is too long, 39.25
  // gives half a step and 38 a negative one. A latency of exactly 39 is allowed and means no
  // delay.
  EXPECT_DEATH(Delayed(100.0), "a delay of 122 at twice the rate");
  EXPECT_DEATH(Delayed(39.25), "a delay of 0.5 at twice the rate");
  EXPECT_DEATH(Delayed(38.0), "a delay of -2 at twice the rate");
  EXPECT_EQ(Delayed(39.0).delay, 0u);
}

} // namespace
