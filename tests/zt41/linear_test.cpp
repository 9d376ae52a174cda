#include "zt41/linear.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "zt41/mna.hpp"

namespace {

using zt41::mna::Circuit;
using zt41::mna::Part;

constexpr double R = 10e3, C = 22e-9; // corner 723 Hz

// Input on driven node 1, R to node 2, C from node 2 to ground, at its DC
// operating point.
Circuit rc_lowpass() {
  Circuit c(2, 2);
  const auto out = c.node();
  c.add(Part::resistor(1, out, R));
  c.add(Part::capacitor(out, 0, C));
  c.v[1] = 1.5;
  EXPECT_TRUE(c.newton(zt41::mna::DC, 200, 0));
  return c;
}

TEST(SmallSignal, RcLowPassResponse) {
  Circuit c = rc_lowpass();
  const auto ss = c.small_signal(1);
  ASSERT_EQ(ss.n, 1u);
  for (double f : {0.0, 10.0, 723.0, 5000.0, 20000.0}) {
    const std::complex<double> want = 1.0 / std::complex<double>(1.0, 2 * std::numbers::pi * f * R * C);
    const auto got = ss.response(0, f);
    // The 1e-12 S node leakage shifts the gain by about 1e-8.
    EXPECT_NEAR(got.real(), want.real(), 1e-7) << f;
    EXPECT_NEAR(got.imag(), want.imag(), 1e-7) << f;
  }
}

// The discrete model is the bilinear transform of the same low-pass:
// y' = ((1 - a) y + a (u' + u)) / (1 + a), a = h/(2RC).
TEST(SmallSignal, DiscreteIsBilinearTransform) {
  Circuit c = rc_lowpass();
  const auto ss = c.small_signal(1);
  for (double h : {1.0 / 44100, 1.0 / 192000}) {
    auto d = ss.discrete(h);
    EXPECT_EQ(d.h, h);
    const double a = h / (2 * R * C);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double y = 0, last = 0;
    for (int k = 0; k < 2000; ++k) {
      const double x = u(rng);
      d.step(x);
      y = ((1 - a) * y + a * (x + last)) / (1 + a);
      last = x;
      ASSERT_NEAR(d.state[0], y, 1e-7) << k;
    }
  }
}

// An input that reaches no unknown: b = 0, no response, and a model that
// stays exactly at zero; a coupled model fed zeros stays exactly zero too.
TEST(SmallSignal, UncoupledInputAndZeroInput) {
  Circuit c(3, 3); // node 2 is an input nothing is connected to
  const auto out = c.node();
  c.add(Part::resistor(1, out, R));
  c.add(Part::capacitor(out, 0, C));
  ASSERT_TRUE(c.newton(zt41::mna::DC, 200, 0));
  const auto ss = c.small_signal(2);
  EXPECT_EQ(ss.b, std::vector<double>(1, 0.0));
  EXPECT_EQ(ss.response(0, 1000.0), std::complex<double>(0.0, 0.0));
  auto d = ss.discrete(1.0 / 48000);
  for (int k = 0; k < 100; ++k) d.step(1.0);
  EXPECT_EQ(d.state[0], 0.0);

  auto coupled = c.small_signal(1).discrete(1.0 / 48000);
  for (int k = 0; k < 100; ++k) coupled.step(0.0);
  EXPECT_EQ(coupled.state[0], 0.0);
}

TEST(SmallSignalDeathTest, RebuildWithAnotherSize) {
  Circuit one = rc_lowpass();
  Circuit two(2, 2);
  const auto a = two.node();
  const auto b = two.node();
  two.add(Part::resistor(1, a, R));
  two.add(Part::resistor(a, b, R));
  two.add(Part::capacitor(b, 0, C));
  ASSERT_TRUE(two.newton(zt41::mna::DC, 200, 0));
  auto d = one.small_signal(1).discrete(1e-5);
  const auto other = two.small_signal(1);
  EXPECT_DEATH(d.rebuild(other, 1e-5), "assertion `left == right` failed");
}

} // namespace
