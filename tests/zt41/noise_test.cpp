/*
 * Compares a seeded noise source with independently computed predictions: the size and gains of
 * its linearised model, the distribution of its generator, and the output RMS found by integrating
 * the response. Tests build a source with made(), give it a level with set_density(), then call
 * tick() and read three outputs. The level depends on the step factor, so the amplitude has to
 * match the quality in force. The later tests change loads or quality on a running source and
 * check its matrix and node states afterwards.
 */
#include "zt41/noise.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using namespace zt41::noise;
using zt41::voice::Quality;

constexpr double RATE = 48000;
constexpr double INF = std::numeric_limits<double>::infinity();
const Loads WHITE{7638.888888888889, 24000, INF};

Noise made(std::uint64_t seed, const Loads& loads = WHITE) {
  auto n = Noise::make(NoiseCircuit{}, loads, seed, RATE);
  EXPECT_TRUE(n.has_value());
  return *n;
}

void set_density(Noise& n, double density) {
  n.density = density;
  // White samples at rate R spread their power up to R/2, so the amplitude is the density times
  // the root of R/2. A density of 1e-6 gives about 3.1e-4 at step factor 4 (R/2 = 96000) and about
  // 1.55e-4 at factor 1. The result holds for the present factor.
  n.amplitude = density * std::sqrt(RATE * n.step_factor() * 0.5);
}

TEST(Noise, ModelsAreLinearisedAtTheOperatingPoint) {
  const auto fine = Noise::model_with(NoiseCircuit{}, WHITE, oversampled_transistor());
  const auto coarse = Noise::model_with(NoiseCircuit{}, WHITE, base_rate_transistor());
  ASSERT_TRUE(fine && coarse);
  // 22 circuit nodes, plus three series-resistance nodes per transistor.
  EXPECT_EQ(coarse->small.n, 22u);
  // 22 + 3 x 4: four transistors bring series-resistance nodes.
  EXPECT_EQ(fine->small.n, 34u);
  for (const Model* m : {&*fine, &*coarse}) {
    // The table maps circuit nodes to matrix rows: node 4 is row 0 and node 25 is row 21, while
    // node 3 has no row. The outputs are rows of that reduced matrix and are the same in both
    // models.
    EXPECT_FALSE(m->table[3].has_value());
    EXPECT_EQ(*m->table[4], 0u);
    EXPECT_EQ(*m->table[25], 21u);
    EXPECT_EQ(m->outputs, (std::array<std::size_t, 3>{7, 14, 20}));
  }
  // The stages amplify the junction's noise on every output at 1 kHz, and
  // the two models agree there (series resistances matter little).
  for (int i = 0; i < 3; ++i) {
    const double a = std::abs(fine->small.response(fine->outputs[i], 1000.0));
    const double b = std::abs(coarse->small.response(coarse->outputs[i], 1000.0));
    EXPECT_GT(a, 2.0) << i;
    EXPECT_NEAR(b, a, 0.05 * a) << i;
  }
}

TEST(Noise, ZeroAmplitudeIsSilentAndSeedsRepeat) {
  for (Quality q : {Quality::NoCompromises, Quality::Potato}) {
    // No density is set, so the outputs have to be exactly zero from the first tick, with no
    // start-up transient.
    Noise silent = made(7);
    silent.set_quality(q);
    for (int i = 0; i < 2000; ++i) {
      const auto o = silent.tick();
      ASSERT_EQ(o[0], 0.0);
      ASSERT_EQ(o[1], 0.0);
      ASSERT_EQ(o[2], 0.0);
    }
  }
  Noise a = made(42), b = made(42), c = made(43);
  for (Noise* n : {&a, &b, &c}) set_density(*n, 1e-6);
  bool differs = false;
  for (int i = 0; i < 2000; ++i) {
    const auto x = a.tick(), y = b.tick(), z = c.tick();
    ASSERT_EQ(x, y) << i;
    // One differing tick is enough here, whereas a and b must agree exactly on every tick.
    differs |= x != z;
  }
  EXPECT_TRUE(differs);
}

TEST(Noise, GeneratorIsStandardNormal) {
  Noise n = made(1);
  constexpr int count = 200000;
  double sum = 0, sq = 0, quart = 0;
  int beyond = 0;
  for (int i = 0; i < count; ++i) {
    const double z = n.gaussian();
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sq += z * z;
    quart += z * z * z * z;
    // 1.959964 is the two-sided 5 % point of the standard normal, hence the 0.05 expected below.
    beyond += std::fabs(z) > 1.959964;
  }
  // With 200000 draws the standard errors are about 0.0022 for the mean, 0.0032 for the square,
  // 0.022 for the fourth power and 0.0005 for the tail share. The seed is fixed, so the result
  // does not vary between runs.
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(sq / count, 1.0, 0.01);
  EXPECT_NEAR(quart / count, 3.0, 0.06);
  EXPECT_NEAR(static_cast<double>(beyond) / count, 0.05, 0.002);
}

TEST(Noise, LevelFollowsDensityTimesTheResponse) {
  // The white output's RMS is the density times the root of the integrated
  // squared response; the audio band dominates.
  const auto fine = Noise::model_with(NoiseCircuit{}, WHITE, oversampled_transistor());
  ASSERT_TRUE(fine);
  double integral = 0;
  double last_f = 0, last_m = 0;
  for (int j = 0; j <= 400; ++j) {
    // Logarithmic steps from 20 Hz to 20 kHz, with 632 Hz at j = 200; the trapezoids below
    // therefore have unequal widths.
    const double f = 20.0 * std::pow(1000.0, j / 400.0);
    const double m = std::norm(fine->small.response(fine->outputs[0], f));
    if (j > 0) integral += 0.5 * (m + last_m) * (f - last_f);
    last_f = f;
    last_m = m;
  }
  constexpr double density = 1e-6;
  const double expected = density * std::sqrt(integral);
  for (Quality q : {Quality::NoCompromises, Quality::Potato}) {
    Noise n = made(3);
    n.density = density;
    n.set_quality(q);
    // A fresh source already runs at factor 4, so its amplitude is set by hand. For Potato,
    // set_quality() derives it from the density stored above.
    if (q == Quality::NoCompromises) set_density(n, density);
    double sq = 0;
    constexpr int warm = 24000, count = 48000;
    for (int i = 0; i < warm + count; ++i) {
      const double x = n.tick()[0];
      if (i >= warm) sq += x * x;
    }
    EXPECT_NEAR(std::sqrt(sq / count), expected, 0.12 * expected) << static_cast<int>(q);
  }
}

TEST(Noise, LoadChangesApplyTheLatestLoadsAtMostEvery64Samples) {
  Noise n = made(5);
  set_density(n, 1e-6);
  const Loads first{10000, 24000, INF};
  const Loads second{INF, 30000, 20000};
  const Loads third{INF, 31000, 24000};
  n.new_loads = first;
  n.loads_changed = true;
  zt41_test::AllocProbe probe;
  n.tick(); // the first change applies at once
  EXPECT_EQ(n.loads(), first);
  for (int i = 0; i < 10; ++i) n.tick();
  n.new_loads = second;
  n.loads_changed = true;
  for (int i = 0; i < 10; ++i) n.tick();
  EXPECT_EQ(n.loads(), first);
  // loads_changed is still set from the second request, so replacing new_loads is enough.
  n.new_loads = third; // replaces the pending change before it is applied
  // 1 + 10 + 10 ticks have run so far. The first change took effect on tick 1, so the next may
  // come 64 ticks later, on tick 65. The bound of 200 ends the loop if it never comes.
  int ticks = 21;
  while (n.loads() == first && ticks < 200) {
    n.tick();
    ++ticks;
  }
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_EQ(ticks, 65);
  EXPECT_EQ(n.loads(), third);
  // The incremental update equals a model linearised with those loads.
  const auto fresh = Noise::model_with(NoiseCircuit{}, third, oversampled_transistor());
  ASSERT_TRUE(fresh);
  const auto& g = n.model().small.g;
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The absolute 1e-15 covers entries that are zero, where a relative tolerance would allow no
    // rounding.
    ASSERT_NEAR(g[i], fresh->small.g[i], 1e-9 * std::fabs(fresh->small.g[i]) + 1e-15) << i;
  }
}

TEST(Noise, SwitchingModelsKeepsTheSharedNodeStates) {
  Noise n = made(9);
  set_density(n, 1e-6);
  for (int i = 0; i < 4000; ++i) n.tick();
  // A copy, so that the switch below cannot alter the values compared.
  const auto before = n.discrete().state;
  zt41_test::AllocProbe probe;
  n.set_quality(Quality::Potato);
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_EQ(n.step_factor(), 1u);
  EXPECT_DOUBLE_EQ(n.amplitude, 1e-6 * std::sqrt(RATE * 0.5));
  const auto& after = n.discrete().state;
  ASSERT_EQ(after.size(), 22u);
  for (std::size_t k = 0; k < 22; ++k) EXPECT_EQ(after[k], before[k]) << k;
  // And back: the shared nodes carry over again.
  for (int i = 0; i < 100; ++i) n.tick();
  const auto coarse = n.discrete().state;
  n.set_quality(Quality::NoCompromises);
  EXPECT_EQ(n.step_factor(), 4u);
  for (std::size_t k = 0; k < 22; ++k) EXPECT_EQ(n.discrete().state[k], coarse[k]) << k;
  // The extra nodes exist only in the larger model, so the smaller one has no values for them and
  // they restart at zero.
  for (std::size_t k = 22; k < n.discrete().state.size(); ++k) EXPECT_EQ(n.discrete().state[k], 0.0);
}

} // namespace
