#include "zt41/contour.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/alloc_probe.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace {

using zt41::contour::ContourInputs;
using zt41::contour::ContourOutputs;
using zt41::contour::Contours;
using zt41::contour::GeneratorParams;

// Contours configured as the voice does: every 2 samples with tight
// tolerances at the highest quality, every 8 samples in fast mode.
struct Rig {
  Contours c;
  bool fast;
  zt41::ulp::FastScope scope;
  Rig(double rate, bool fast_mode) : fast(fast_mode), scope(fast_mode) {
    c.set_step((fast ? 8.0 : 2.0) / rate);
    if (fast) c.set_tolerances(1e-9, 1e-9);
    c.set_fast(fast);
  }
  ContourOutputs run(bool gate, const ContourInputs& in, double seconds) {
    ContourOutputs o{};
    const int n = static_cast<int>(seconds / c.step());
    for (int i = 0; i < n; ++i) o = c.tick(gate, in);
    return o;
  }
};

// 1 kohm attack (about 10 ms), 100 kohm decay, sustain at the middle and high.
ContourInputs inputs(bool decay) {
  return ContourInputs{1e3, 100e3, 0.5, 1e3, 100e3, 0.8, decay, false};
}

TEST(ContourSetup, SustainEndsAndClamping) {
  Contours c;
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(std::isinf(GeneratorParams::loudness().g[12]) && GeneratorParams::loudness().g[12] == inf);
  ContourInputs in = inputs(true);
  struct Case {
    double knob;
    double filter_v;   // expected open-circuit sustain voltage
    double loudness_v;
  };
  // Filter: wiper 4.7 kohm from knob*10 V, 3 kohm to ground, 150 kohm to -10 V.
  // Loudness: wiper 4.7 kohm, 4.7 kohm to ground.
  const double gf = 1.0 / 3e3 + 1.0 / 4.7e3 + 1.0 / 150e3;
  const Case cases[] = {
      {0.0, (-10.0 / 150e3) / gf, 0.0},
      {1.0, (10.0 / 4.7e3 - 10.0 / 150e3) / gf, 5.0},
      {-0.5, (-10.0 / 150e3) / gf, 0.0},
      {1.7, (10.0 / 4.7e3 - 10.0 / 150e3) / gf, 5.0},
  };
  std::array<double, 2> r_at_zero{};
  for (const auto& k : cases) {
    in.filter_sustain = k.knob;
    in.loudness_sustain = k.knob;
    const auto ops = c.setup(in);
    EXPECT_NEAR(ops[0].sustain_v, k.filter_v, 1e-12) << k.knob;
    EXPECT_NEAR(ops[1].sustain_v, k.loudness_v, 1e-12) << k.knob;
    if (k.knob == 0.0) r_at_zero = {ops[0].sustain_r, ops[1].sustain_r};
    // Both pot ends leave only the 4.7 kohm wiper resistor in the source.
    EXPECT_DOUBLE_EQ(ops[0].sustain_r, r_at_zero[0]);
    EXPECT_DOUBLE_EQ(ops[1].sustain_r, r_at_zero[1]);
  }
  EXPECT_LT(cases[0].filter_v, 0.0);
  // Mid knob: the wiper's own resistance raises the source resistance.
  in.filter_sustain = in.loudness_sustain = 0.5;
  const auto mid = c.setup(in);
  EXPECT_GT(mid[1].sustain_r, r_at_zero[1]);
  // The bias and the threshold do not depend on the sustain knob; the
  // loudness threshold sits higher (larger output pull-down).
  EXPECT_GT(mid[0].threshold, 3.0);
  EXPECT_GT(mid[1].threshold, mid[0].threshold);
  EXPECT_GT(mid[0].decay_bias, 0.0);
  EXPECT_LT(mid[0].decay_bias, 9.307);
}

TEST(ContourSetup, UnchangedInputsReuseTheCache) {
  Contours c;
  const ContourInputs in = inputs(true);
  c.setup(in);
  const auto builds = c.setup_builds();
  const auto first = c.setup(in);
  EXPECT_EQ(c.setup_builds(), builds);
  ContourInputs other = in;
  other.loudness_sustain = 0.3;
  c.setup(other);
  EXPECT_EQ(c.setup_builds(), builds + 1);
  // A NaN knob never matches the cache.
  ContourInputs nan = in;
  nan.filter_sustain = std::numeric_limits<double>::quiet_NaN();
  c.setup(nan);
  c.setup(nan);
  EXPECT_EQ(c.setup_builds(), builds + 3);
  EXPECT_EQ(c.setup(in)[1].sustain_v, first[1].sustain_v);
}

// Gate held from rest: the bus rises through V+/2 once, both latches set on
// that tick, each output climbs to its attack-end threshold, where the latch
// clears and the decay begins towards the sustain level.
TEST(ContourSequence, AttackToThresholdThenDecay) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    Rig r(48000.0, fast);
    const ContourInputs in = inputs(false);
    r.run(false, in, 0.3);
    const auto ops = r.c.setup(in);
    int crossings = 0;
    bool both_set_together = false;
    std::array<double, 2> peak{-1e9, -1e9};
    std::array<int, 2> end_tick{-1, -1};
    double bus = r.c.bus();
    ContourOutputs o{};
    const int n = static_cast<int>(0.25 / r.c.step());
    for (int i = 0; i < n; ++i) {
      const bool was0 = r.c.generator(0).attack(), was1 = r.c.generator(1).attack();
      o = r.c.tick(true, in);
      if (bus < 9.307 / 2 && o.bus >= 9.307 / 2) {
        ++crossings;
        both_set_together = !was0 && !was1 && r.c.generator(0).attack() && r.c.generator(1).attack();
      }
      bus = o.bus;
      const double out[2] = {o.filter, o.loudness};
      for (int j = 0; j < 2; ++j) {
        peak[j] = std::max(peak[j], out[j]);
        if (end_tick[j] < 0 && crossings > 0 && !r.c.generator(j).attack()) end_tick[j] = i;
      }
    }
    EXPECT_EQ(crossings, 1);
    EXPECT_TRUE(both_set_together);
    for (int j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      ASSERT_GE(end_tick[j], 0);
      // The attack ends at its threshold (the tick is split at the crossing;
      // the charge current's drop across the capacitor's 1.53 ohm goes with it).
      EXPECT_NEAR(peak[j], ops[j].threshold, 1e-2);
      // After the attack: decaying, above the sustain network's voltage.
      const double now = j == 0 ? o.filter : o.loudness;
      EXPECT_LT(now, peak[j] - 0.05);
      EXPECT_GT(now, ops[j].sustain_v);
    }
    // The 1 kohm attack is about 10 ms long: it ends well inside 60 ms.
    EXPECT_LT(end_tick[1] * r.c.step(), 0.06);
  }
}

// Released during a slow attack: once the trigger circuit has followed the
// gate, the trigger current clears the latch below the threshold, and from
// then on the output falls from where it stood.
TEST(ContourSequence, ReleaseFromMidAttack) {
  Rig r(48000.0, true);
  ContourInputs in = inputs(false);
  in.loudness_attack_r = 100e3; // about 1 s
  r.run(false, in, 1.0);
  const auto o = r.run(true, in, 0.3);
  const double threshold = r.c.setup(in)[1].threshold;
  ASSERT_TRUE(r.c.generator(1).attack());
  ASSERT_LT(o.loudness, threshold - 1.0);
  int cleared = -1;
  double at_clear = 0.0, last = 0.0;
  const int n = static_cast<int>(0.15 / r.c.step());
  for (int i = 0; i < n; ++i) {
    const auto p = r.c.tick(false, in);
    if (cleared < 0 && !r.c.generator(1).attack()) {
      cleared = i;
      at_clear = last = p.loudness;
      EXPECT_LT(p.loudness, threshold - 1.0);
      EXPECT_GT(p.loudness, o.loudness - 0.1); // released from where it stood
    } else if (cleared >= 0) {
      EXPECT_LE(p.loudness, last + 1e-9) << i;
      last = p.loudness;
    }
  }
  ASSERT_GE(cleared, 0);
  // The trigger circuit follows the gate within a few tens of milliseconds.
  EXPECT_LT(cleared * r.c.step(), 0.03);
  EXPECT_LT(last, at_clear - 0.5);
}

// Release with DECAY on runs through the decay resistance only; with it off
// the capacitor also discharges through its release node into the bus.
TEST(ContourSequence, DecaySwitchShapesTheRelease) {
  std::array<double, 2> after{};
  std::array<double, 2> at_release{};
  for (int k = 0; k < 2; ++k) {
    Rig r(48000.0, true);
    const ContourInputs in = inputs(k == 1);
    r.run(false, in, 0.3);
    at_release[k] = r.run(true, in, 0.1).loudness;
    after[k] = r.run(false, in, 0.05).loudness;
  }
  EXPECT_NEAR(at_release[0], at_release[1], 0.05);
  // 100 kohm * 10 uF = 1 s: DECAY on barely moves in 50 ms.
  EXPECT_GT(after[1], at_release[1] - 0.3);
  EXPECT_LT(after[0], at_release[0] - 2.0);
}

// A short decay makes the release couple the bus and the generators (the
// capacitor current through the decay node is large when the bus falls): the
// joint iteration converges and the contours return to their rest levels.
TEST(ContourSequence, ShortDecayReleaseConverges) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    Rig r(48000.0, fast);
    ContourInputs in = inputs(false);
    in.filter_decay_r = in.loudness_decay_r = 500.0;
    const auto rest = r.run(false, in, 1.0);
    const auto before = zt41::unconverged::COUNTS;
    r.run(true, in, 0.1);
    const auto back = r.run(false, in, 1.0);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(zt41::unconverged::COUNTS[k], before[k]) << k;
    EXPECT_NEAR(back.filter, rest.filter, 1e-6);
    EXPECT_NEAR(back.loudness, rest.loudness, 1e-6);
  }
}

// After the contours come to rest, a tick with unchanged inputs returns the
// same outputs and solves nothing; any change wakes the solvers again.
TEST(ContourRest, NoSolveAtRest) {
  Rig r(48000.0, true);
  const ContourInputs in = inputs(false);
  const auto rest = r.run(false, in, 6.0);
  ASSERT_TRUE(r.c.settled(0) && r.c.settled(1) && r.c.trigger_settled());
  const auto solves = r.c.solves();
  for (int i = 0; i < 100; ++i) {
    const auto o = r.c.tick(false, in);
    EXPECT_EQ(o.filter, rest.filter);
    EXPECT_EQ(o.loudness, rest.loudness);
  }
  EXPECT_EQ(r.c.solves(), solves);
  r.c.tick(true, in);
  EXPECT_GT(r.c.solves(), solves);
}

// Rest levels at the fast settings (8-sample tick, 1e-9 tolerances, table
// exponential) agree with the highest quality within the looser tolerances.
TEST(ContourRest, FastRestLevelsMatchFull) {
  const double rate = 16000.0;
  const ContourInputs in = inputs(false);
  Rig full(rate, false);
  const auto a = full.run(false, in, 6.0);
  Rig fast(rate, true);
  const auto b = fast.run(false, in, 6.0);
  EXPECT_NEAR(a.filter, b.filter, 1e-6);
  EXPECT_NEAR(a.loudness, b.loudness, 1e-6);
  EXPECT_NEAR(a.bus, b.bus, 1e-6);
  // The rest level of the loudness contour keeps the VCA shut (below 0 V).
  EXPECT_LT(a.loudness, 0.0);
}

TEST(ContourTrigger, LoadFlagPullsTheTriggerCollectorDown) {
  Rig r(48000.0, true);
  ContourInputs in = inputs(false);
  r.run(false, in, 0.05);
  const double free_n2 = r.c.n2();
  in.trigger_load = true;
  r.run(false, in, 0.05);
  // 10 kohm from V+ into 220 ohm: N2 near 0.2 V instead of ~3 V.
  EXPECT_GT(free_n2, 2.0);
  EXPECT_LT(r.c.n2(), 0.3);
}

TEST(ContourTick, SoundingTickAllocatesNothing) {
  Rig r(48000.0, false);
  const ContourInputs in = inputs(false);
  r.c.tick(false, in);
  zt41_test::AllocProbe probe;
  r.run(true, in, 0.02);
  r.run(false, in, 0.02);
  EXPECT_EQ(probe.count(), 0u);
}

// A non-finite input must not stop the process (the sounding lane restores
// the voice when its output turns non-finite).
TEST(ContourTick, NonFiniteInputsDoNotStop) {
  Rig r(48000.0, true);
  ContourInputs in = inputs(false);
  in.filter_decay_r = std::numeric_limits<double>::quiet_NaN();
  in.loudness_sustain = std::numeric_limits<double>::infinity();
  r.run(true, in, 0.01);
  r.run(false, in, 0.01);
  SUCCEED();
}

} // namespace
