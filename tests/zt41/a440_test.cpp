/*
 * Holds the switch-on tables, the one-period waveform table and the tone built from them to known
 * numbers. The table tests read the arrays directly, while the tone tests drive tick() and watch
 * its output and phase. A tone keeps state between ticks, so call order matters: ticks with true
 * advance the settling and the phase, and a tick with false returns zero and rewinds both.
 */
#include "zt41/a440.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace {

using namespace zt41::a440;

TEST(A440Tables, MeasuredRowsAreReproducedExactly) {
  const struct {
    int ms;
    double level, gain;
  } rows[] = {
      {0, 8.038618132, 0.155451172},   {1, 8.038618132, 0.155451172},
      {2, 7.828432688, 0.4908772999},  {10, 7.691731603, 0.2631622724},
      {50, 7.591999051, 0.3125312676}, {100, 7.522936868, 0.8059787885},
      {200, 7.467974767, 0.9706451598}, {299, 7.455231425, 1.003815839},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SWITCH_ON_LEVEL[r.ms], r.level) << r.ms;
    EXPECT_EQ(SWITCH_ON_GAIN[r.ms], r.gain) << r.ms;
  }
  // Between two measured rows the fill stays within them (no overshoot), and
  // the level falls throughout.
  for (std::size_t i = 1; i < 300; ++i) EXPECT_LE(SWITCH_ON_LEVEL[i], SWITCH_ON_LEVEL[i - 1]) << i;
  for (std::size_t n = 1; n < std::size(rows); ++n) {
    // The gain does not move in one direction, so the bounds are sorted for each pair: it falls
    // from 0.4909 to 0.2632 between 2 and 10 ms, then rises again.
    const double lo = std::min(rows[n - 1].gain, rows[n].gain);
    const double hi = std::max(rows[n - 1].gain, rows[n].gain);
    for (int i = rows[n - 1].ms; i <= rows[n].ms; ++i) {
      EXPECT_GE(SWITCH_ON_GAIN[i], lo) << i;
      EXPECT_LE(SWITCH_ON_GAIN[i], hi) << i;
    }
  }
}

TEST(A440Tone, PeriodTableCarriesTheMeasuredSpectrum) {
  const auto& t = period_table();
  EXPECT_NEAR(t[2048], t[0], 1e-12); // the closing entry repeats entry 0
  // A DFT of one period gives back each harmonic's amplitude and phase.
  const struct {
    int k;
    double amplitude, phase;
  } harmonics[] = {{1, 0.7697368435, -1.593425599},
                   {2, 0.1027768557, -0.6760575555},
                   {9, 0.001114631035, 0.9749115227},
                   {24, 0.0001526510941, -3.125161615}};
  for (const auto& h : harmonics) {
    double re = 0.0, im = 0.0;
    for (int j = 0; j < 2048; ++j) {
      const double a = 2.0 * std::numbers::pi * h.k * j / 2048.0;
      re += t[j] * std::cos(a);
      im += t[j] * std::sin(a);
    }
    // For A cos(a + phase) the sums come to re = 1024 A cos(phase) and im = -1024 A sin(phase),
    // hence the factor 2/2048 here and the minus sign on im below.
    EXPECT_NEAR(std::hypot(re, im) * 2.0 / 2048.0, h.amplitude, 1e-12) << h.k;
    EXPECT_NEAR(std::atan2(-im, re), h.phase, 1e-7) << h.k;
  }
  double mean = 0.0;
  for (std::size_t j = 0; j < 2048; ++j) mean += t[j];
  EXPECT_NEAR(mean / 2048, 0.0, 1e-12); // no DC in the spectrum
}

TEST(A440Tone, SwitchOnTransientAndReset) {
  A440 tone(48000);
  EXPECT_EQ(tone.tick(false), 0.0);
  const double first = tone.tick(true);
  EXPECT_EQ(first, 8.038618132 + 0.155451172 * period_table()[0]);
  // 1000 ticks at 48 kHz are about 20.8 ms and 9.2 periods, so settling and phase have both left
  // their starting values before the reset.
  for (int i = 0; i < 1000; ++i) tone.tick(true);
  EXPECT_EQ(tone.tick(false), 0.0);
  EXPECT_EQ(tone.tick(false), 0.0);
  EXPECT_EQ(tone.tick(true), first); // settling and phase restart
  EXPECT_DOUBLE_EQ(tone.increment(), 440.0 / 48000.0);
}

TEST(A440Tone, SettledToneIs440HzAroundItsLevel) {
  const double rate = 48000;
  A440 tone(rate);
  for (int i = 0; i < 24000; ++i) tone.tick(true); // 0.5 s: settled
  double sum = 0.0;
  int wraps = 0, rises = 0;
  double prev_phase = tone.phase();
  double prev = tone.tick(true) - SETTLED_LEVEL;
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const double v = tone.tick(true) - SETTLED_LEVEL;
    sum += v;
    if (prev < 0.0 && v >= 0.0) ++rises;
    if (tone.phase() < prev_phase) ++wraps;
    prev_phase = tone.phase();
    prev = v;
  }
  EXPECT_NEAR(sum / n, 0.0, 1e-3);
  // The loop spans one second, so both counts read directly in hertz; the margin of 1 covers a
  // period cut by the ends of the window.
  EXPECT_NEAR(wraps, 440, 1);
  EXPECT_NEAR(rises, 440, 1);
}

} // namespace
