#include "zt41/keyboard.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"

namespace {

using zt41::keyboard::KeyPair;
using zt41::keyboard::Keyboard;
using zt41::keyboard::KeyboardCircuit;

KeyPair both(std::uint64_t a, std::uint64_t b) { return std::pair{a, b}; }
KeyPair one(std::uint64_t k) { return both(k, k); }

// Ticks with the key held until the circuit rests; returns the tick count.
int until_rest(Keyboard& kb, const KeyPair& keys, bool gate, int limit) {
  for (int n = 1; n <= limit; ++n) {
    kb.tick(keys, gate);
    if (kb.resting()) return n;
  }
  return -1;
}

TEST(KeyboardCircuit, SourceDrivesAboutEightMilliamperes) {
  const KeyboardCircuit rec = KeyboardCircuit::standard();
  const auto top = rec.source_current(480.0);
  const auto low = rec.source_current(60.0);
  ASSERT_TRUE(top && low);
  // Divider at 5 V, two junction drops, 590 ohms: about 8.4 mA, nearly the
  // same into both loads (a stiff source).
  EXPECT_NEAR(*top, 0.0084, 0.0002);
  EXPECT_GT(*low, *top);
  EXPECT_LT(*low - *top, 1e-5);
}

TEST(Keyboard, StaticOutputFollowsTheStringAndLeavesTheKeyboardAlone) {
  const Keyboard kb(KeyboardCircuit::standard(), 48000);
  EXPECT_EQ(kb.unrecovered_steps(), 0u);
  const auto before = kb.circuit.v;
  double last = -1e9;
  for (std::uint64_t key : {0u, 4u, 16u, 40u, 43u}) {
    const auto v = kb.static_out(key);
    ASSERT_TRUE(v) << key;
    EXPECT_GT(*v, last) << key;
    last = *v;
  }
  // Unity-gain follower of the key bus: volts per key = string current x
  // resistance per key step.
  const double per_key = (*kb.static_out(40) - *kb.static_out(4)) / 36.0;
  EXPECT_NEAR(per_key, kb.current() * 10.0, 0.01 * kb.current() * 10.0);
  EXPECT_EQ(kb.circuit.v, before);
  EXPECT_FALSE(kb.keys().has_value());
  EXPECT_FALSE(kb.gate());
}

TEST(Keyboard, KeyPairsAndClamping) {
  Keyboard kb(KeyboardCircuit::standard(), 48000);
  const struct {
    KeyPair in;
    std::pair<std::uint64_t, std::uint64_t> applied;
  } cases[] = {
      {both(4, 16), {4, 16}}, // two keys: both contacts close
      {both(50, 60), {43, 43}}, // above the top: the top key
      {both(16, 4), {16, 16}}, // an upper key below the lower one collapses onto it
      {both(10, 99), {10, 43}},
  };
  for (const auto& c : cases) {
    kb.apply(c.in, true);
    ASSERT_TRUE(kb.keys().has_value());
    EXPECT_EQ(*kb.keys(), c.applied);
  }
  kb.apply(std::nullopt, false);
  EXPECT_FALSE(kb.keys().has_value());
  EXPECT_EQ(kb.circuit.parts[kb.lower_contact_element()].resistance, Keyboard::OPEN);
  EXPECT_EQ(kb.circuit.parts[kb.upper_contact_element()].resistance, Keyboard::OPEN);
}

TEST(Keyboard, TwoKeysGiveTheLowerKeysVoltage) {
  Keyboard low(KeyboardCircuit::standard(), 48000);
  Keyboard pair = low;
  ASSERT_GT(until_rest(low, one(4), true, 48000), 0);
  ASSERT_GT(until_rest(pair, both(4, 30), true, 48000), 0);
  // The bridged middle segment loads the source slightly differently: within
  // a few hundredths of a key step (about 84 mV) of the lower key alone.
  EXPECT_NEAR(pair.output(), low.output(), 0.002);
  EXPECT_NEAR(low.output(), *low.static_out(4), 1e-6);
}

TEST(Keyboard, RestHoldsTheOutputExactlyBetweenSparseSteps) {
  Keyboard kb(KeyboardCircuit::standard(), 48000);
  ASSERT_GT(until_rest(kb, one(16), true, 48000), 0);
  // Let the slowest node (the switch gate) creep below the quiet threshold,
  // then start right after a sparse step.
  for (int i = 0; i < 2000; ++i) kb.tick(one(16), true);
  for (int i = 0; i < 64 && kb.deferred() != 0; ++i) kb.tick(one(16), true);
  ASSERT_TRUE(kb.resting());
  ASSERT_EQ(kb.deferred(), 0u);
  const double held = kb.output();
  constexpr int n = 64 * 4;
  double out[n];
  bool stepped[n];
  std::uint64_t deferred[n];
  {
    zt41_test::AllocProbe probe;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t solves = kb.circuit.solves;
      out[i] = kb.tick(one(16), true);
      stepped[i] = kb.circuit.solves != solves;
      deferred[i] = kb.deferred();
    }
    EXPECT_EQ(probe.count(), 0u);
  }
  double previous = held;
  int steps = 0;
  for (int i = 0; i < n; ++i) {
    if (stepped[i]) {
      ++steps;
      EXPECT_EQ(i % 64, 63); // the 64th evaluation steps
      EXPECT_EQ(deferred[i], 0u);
    } else {
      EXPECT_EQ(out[i], previous) << i; // exactly the last output: no step
    }
    EXPECT_NEAR(out[i], held, 1e-7);
    previous = out[i];
  }
  EXPECT_EQ(steps, 4);
}

TEST(Keyboard, ChangingGlideWhileRestingCatchesUpFirst) {
  Keyboard kb(KeyboardCircuit::standard(), 48000);
  ASSERT_GT(until_rest(kb, one(16), true, 48000), 0);
  for (int i = 0; i < 20; ++i) kb.tick(one(16), true);
  ASSERT_EQ(kb.deferred(), 20u);
  const double before = kb.circuit.dt_prev;
  kb.set_glide(100000);
  // The deferred 20 evaluations were stepped as one interval at the old
  // resistance, then the new resistance applied.
  EXPECT_EQ(kb.deferred(), 0u);
  EXPECT_DOUBLE_EQ(kb.circuit.dt_prev, 20.0 / 48000.0);
  EXPECT_NE(kb.circuit.dt_prev, before);
  EXPECT_EQ(kb.circuit.parts[kb.glide_element()].resistance, 100330.0);
  EXPECT_FALSE(kb.resting());
  // The same value again does nothing.
  const std::uint64_t solves = kb.circuit.solves;
  kb.set_glide(100000);
  EXPECT_EQ(kb.circuit.solves, solves);
}

// Seconds the output takes to cover half of the step from key 4 to key 40,
// with the final output reached.
double half_glide(double glide, double rate) {
  Keyboard kb(KeyboardCircuit::standard(), rate);
  kb.set_glide(glide);
  EXPECT_GT(until_rest(kb, one(4), true, 60000), 0);
  const double from = kb.output();
  const double to = *kb.static_out(40);
  int n = 0;
  while (n < 60000 && kb.tick(one(40), true) < 0.5 * (from + to)) ++n;
  EXPECT_GT(until_rest(kb, one(40), true, 600000), 0);
  EXPECT_NEAR(kb.output(), to, 1e-5);
  EXPECT_EQ(kb.unrecovered_steps(), 0u);
  return n / rate;
}

TEST(Keyboard, GlideTimeFollowsTheGlideResistance) {
  // The glide capacitor sits inside the amplifier's loop and is charged
  // through the glide resistor: the glide time is proportional to it.
  constexpr double rate = 6000;
  const double t100 = half_glide(100000, rate);
  const double t200 = half_glide(200000, rate);
  const double t0 = half_glide(0, rate);
  EXPECT_GT(t100, 0.01);
  EXPECT_NEAR(t200 / t100, 2.0, 0.1);
  EXPECT_LT(t0, 0.002); // GLIDE off: 330 ohms and 1 uF, well under a millisecond or two
}

TEST(Keyboard, FailedSourceSolvesFallBackToAFixedSource) {
  KeyboardCircuit rec = KeyboardCircuit::standard();
  rec.source_npn.is = std::numeric_limits<double>::quiet_NaN();
  ASSERT_FALSE(rec.source_current(480.0));
  const Keyboard kb(rec, 48000);
  EXPECT_EQ(kb.current(), 0.00841);
  EXPECT_EQ(kb.circuit.v[Keyboard::SOURCE], 15138.000000000002);
  EXPECT_EQ(kb.circuit.parts[0].resistance, 1800000.0);
  // The fallback feeds the string almost the same current.
  const auto v40 = kb.static_out(40);
  const auto v4 = kb.static_out(4);
  ASSERT_TRUE(v40 && v4);
  EXPECT_NEAR((*v40 - *v4) / 36.0, 0.0841, 0.002);
}

} // namespace
