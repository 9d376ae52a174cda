#include "zt41/revsaw.hpp"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using namespace zt41::revsaw;
using zt41::voice::Quality;

constexpr double RATE = 48000;

RevSaw built() {
  auto made = RevSaw::make(VOICE_COMPONENTS, RATE);
  if (!made) ADD_FAILURE() << zt41::mna::to_string(made.error());
  return *made;
}

// A slow triangle sweep over the oscillator ramp's span (about -2.2..2.1 V),
// starting at the operating point's 0 V.
double sweep(int n) {
  const double phase = std::fmod(n / (RATE * 0.25), 1.0); // 4 Hz
  const double tri = phase < 0.5 ? 2 * phase : 2 - 2 * phase;
  return n < RATE / 8 ? 2.1 * n / (RATE / 8) : 2.1 - 4.3 * tri;
}

TEST(RevSaw, OperatingPointAndFixedOutputResistance) {
  RevSaw s = built();
  const double r = s.out_res();
  EXPECT_TRUE(std::isfinite(r));
  EXPECT_GT(r, 1000.0);
  EXPECT_LT(r, 7500.0 * 18000.0 / 25500.0 + 2200.0); // below divider-with-load
  // The transistor conducts at the operating point.
  const double vbe = s.circuit.v[6];
  EXPECT_GT(vbe, 0.5);
  EXPECT_LT(vbe, 0.8);
  for (int n = 0; n < 2000; ++n) {
    if (n == 1000) s.set_quality(Quality::Potato);
    ASSERT_EQ(s.tick(sweep(n)).out_res, r) << n;
  }
}

TEST(RevSaw, ReducedModelFollowsTheFullCircuitOnASlowRamp) {
  RevSaw full = built();
  RevSaw reduced = full;
  reduced.set_quality(Quality::Potato);
  ASSERT_TRUE(reduced.reduced());
  double worst_out = 0, worst_in = 0, span_lo = 1e9, span_hi = -1e9;
  for (int n = 0; n < RATE; ++n) {
    const double in = sweep(n);
    const Outputs a = full.tick(in);
    const Outputs b = reduced.tick(in);
    if (n == 0) {
      // The reduced state is taken from the terminal voltages, which differ
      // from the internal junction voltages by the series drops: a small
      // one-sample step on entry.
      EXPECT_NEAR(a.output, b.output, 1e-4);
      continue;
    }
    worst_out = std::max(worst_out, std::fabs(a.output - b.output));
    worst_in = std::max(worst_in, std::fabs(a.input_node - b.input_node));
    span_lo = std::min(span_lo, a.output);
    span_hi = std::max(span_hi, a.output);
  }
  EXPECT_GT(span_hi - span_lo, 3.0); // the stage really swings
  EXPECT_LT(worst_out, 1e-6);
  EXPECT_LT(worst_in, 1e-7);
}

TEST(RevSaw, QualitySwitchesRederiveTheReducedState) {
  RevSaw s = built();
  s.set_quality(Quality::NoCompromises); // already full: nothing
  EXPECT_FALSE(s.reduced());
  int n = 0;
  for (; n < 3000; ++n) s.tick(sweep(n));

  s.set_quality(Quality::Potato);
  EXPECT_EQ(s.vbe, s.circuit.v[6]);
  EXPECT_EQ(s.vbc, s.circuit.v[6] - s.circuit.v[7]);
  EXPECT_EQ(s.vcap, s.circuit.v[5]);
  const auto frozen = s.circuit.v;
  for (; n < 6000; ++n) s.tick(sweep(n));
  EXPECT_EQ(s.circuit.v, frozen); // the circuit waits while the reduced model runs
  const double vbe = s.vbe;
  s.set_quality(Quality::Potato); // same mode: nothing re-derived
  EXPECT_EQ(s.vbe, vbe);

  s.set_quality(Quality::HighFidelity);
  EXPECT_FALSE(s.reduced());
  for (; n < 6500; ++n) s.tick(sweep(n));
  EXPECT_NE(s.circuit.v, frozen);
  s.set_quality(Quality::Potato);
  EXPECT_EQ(s.vbe, s.circuit.v[6]);
  EXPECT_EQ(s.vbc, s.circuit.v[6] - s.circuit.v[7]);
}

TEST(RevSaw, FailedStepIsRetriedAsSixteenShorterSteps) {
  // Starve the solver of iterations until an input jump fails at the full
  // step but makes progress on shorter ones; the sample must then be exactly
  // the sixteen-step path, stopping at its first failure.
  const RevSaw base = built();
  const double h = 1.0 / RATE;
  bool all_sixteen = false, stopped_early = false;
  for (std::uint64_t cap = 2; cap < 40; ++cap) {
    for (double in : {3.0, 4.0, 6.0, 10.0, 30.0, -10.0}) {
      RevSaw s = base;
      s.circuit.max_iterations = cap;
      zt41::mna::Circuit replica = s.circuit;
      replica.v[3] = in;
      if (zt41::mna::Circuit probe = replica; probe.step(h)) continue;
      int done = 0;
      while (done < 16 && replica.step(h / 16)) ++done;
      if (done == 0) continue;
      const Outputs out = s.tick(in);
      EXPECT_EQ(s.circuit.v, replica.v) << cap << " " << in;
      EXPECT_EQ(out.input_node, replica.v[4]);
      EXPECT_EQ(out.output, replica.v[8]);
      (done == 16 ? all_sixteen : stopped_early) = true;
    }
  }
  EXPECT_TRUE(all_sixteen);
  EXPECT_TRUE(stopped_early);
}

TEST(RevSaw, JunctionChargeIsContinuousAtTheForwardKnee) {
  const RevSaw s = built();
  const zt41::devices::Bjt& b = VOICE_COMPONENTS.bjt;
  const double knees[2] = {0.5 * b.vje, 0.5 * b.vjc};
  for (std::size_t j = 0; j < 2; ++j) {
    zt41::mna::DepletionCache below_cache, above_cache;
    const auto below = s.charge(j, below_cache, knees[j] - 1e-9);
    const auto above = s.charge(j, above_cache, knees[j] + 1e-9);
    EXPECT_NEAR(below.first, above.first, 2 * 2e-9 * above.second) << j;
    EXPECT_NEAR(below.second / above.second, 1.0, 1e-6) << j;
    // The cached series agrees with a fresh evaluation nearby.
    zt41::mna::DepletionCache warm, fresh;
    s.charge(j, warm, -1.0);
    const auto series = s.charge(j, warm, -1.001);
    const auto exact = s.charge(j, fresh, -1.001);
    EXPECT_NEAR(series.first / exact.first, 1.0, 1e-12) << j;
    EXPECT_NEAR(series.second / exact.second, 1.0, 1e-12) << j;
  }
  // The base-emitter junction carries the diffusion charge as well.
  zt41::mna::DepletionCache a, c;
  EXPECT_GT(s.charge(0, a, 0.3).second, b.cje);
  EXPECT_LT(s.charge(1, c, -0.3).second, b.cjc);
}

TEST(RevSawDeathTest, ChargeOfAThirdJunctionPanics) {
  const RevSaw s = built();
  zt41::mna::DepletionCache cache;
  EXPECT_DEATH(s.charge(2, cache, 0.1), "junction index 2");
}

TEST(RevSaw, TicksAllocateNothing) {
  RevSaw full = built();
  RevSaw reduced = full;
  reduced.set_quality(Quality::Potato);
  RevSaw starved = full;
  starved.circuit.max_iterations = 3; // every step fails into the retry path
  double sum = 0;
  zt41_test::AllocProbe probe;
  for (int n = 0; n < 2000; ++n) {
    sum += full.tick(sweep(n)).output + reduced.tick(sweep(n)).output;
    sum += starved.tick(n % 2 ? 10.0 : -10.0).output;
  }
  reduced.set_quality(Quality::NoCompromises);
  reduced.set_quality(Quality::Potato);
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
}

} // namespace
