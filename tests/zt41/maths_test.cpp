/*
 * Holds the zt41 maths functions to accuracy limits and to exact results at edge arguments. The
 * first test draws random arguments, measures each result with ulps() against the long double
 * function and checks the worst error of each table row; pow takes two arguments, so it has its
 * own loop. The second test compares infinities, NaNs, signed zeros and range limits exactly.
 */
#include "zt41/maths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

namespace m = zt41::maths;

// Distance from the exact value (taken from the x87 long double functions,
// 11 bits more precise) in units of the double result's last place.
double ulps(double got, long double want) {
  const double w = static_cast<double>(want);
  int e = 0;
  // frexp returns a mantissa in [0.5, 1), so a normal double's last place is 2^(e - 53): for 1.0,
  // e is 1 and the unit 2^-52. Zero would give e = 0 and a far too large unit, so the smallest
  // normal replaces it, with e = -1021 and the unit 2^-1074.
  std::frexp(w == 0.0 ? 0x1p-1022 : w, &e);
  // Subnormals share one spacing, 2^-1074, so the exponent stops there.
  const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
  return static_cast<double>(fabsl(static_cast<long double>(got) - want) / ulp);
}

// Every function over random arguments in the ranges the solver uses and
// beyond, including the regions where a reduction switches (near 0 and 1,
// the polynomial and table paths of expm1, multiples of pi/2).
TEST(Maths, WithinOneUlpOfTheExactValue) {
  struct Case {
    const char* name;
    double (*f)(double);
    long double (*exact)(long double);
    double lo, hi;
    bool exponential_spread; // arguments e^u for u in [lo, hi]
    // Even a correctly rounded result can lie 0.5 from the exact value, so 0.6 leaves little
    // beyond the rounding itself.
    double max_ulps;
  } cases[] = {
      {"exp", m::exp, expl, -745.0, 709.7, false, 1.0},
      {"exp near 0", m::exp, expl, -1.0, 1.0, false, 0.6},
      {"expm1", m::expm1, expm1l, -40.0, 709.0, false, 1.0},
      {"expm1 near 0", m::expm1, expm1l, -0.5, 0.5, false, 1.0},
      {"log", m::log, logl, -740.0, 709.0, true, 0.6},
      {"log near 1", m::log, logl, 0.98, 1.02, false, 0.6},
      {"log2", m::log2, log2l, -740.0, 709.0, true, 0.6},
      {"log1p", m::log1p, log1pl, -0.999, 20.0, false, 0.6},
      {"log1p near 0", m::log1p, log1pl, -0.02, 0.02, false, 0.6},
      {"sin", m::sin, sinl, -2000.0, 2000.0, false, 1.0},
      {"cos", m::cos, cosl, -2000.0, 2000.0, false, 1.0},
      {"tan", m::tan, tanl, -2000.0, 2000.0, false, 1.0},
      {"tan near 0", m::tan, tanl, -1.6, 1.6, false, 1.0},
      {"tanh", m::tanh, tanhl, -25.0, 25.0, false, 1.0},
      {"tanh near 0", m::tanh, tanhl, -1.2, 1.2, false, 1.0},
  };
  // The rows and the pow loop draw from this one generator in turn, so adding or moving a row
  // changes the arguments of what follows.
  std::mt19937_64 rng(29);
  for (const Case& c : cases) {
    std::uniform_real_distribution<double> u(c.lo, c.hi);
    double worst = 0.0, at = 0.0;
    for (int i = 0; i < 200000; ++i) {
      // Spreads the arguments evenly in their logarithm: u from -740 to 709 reaches from
      // subnormals to near the largest double.
      const double x = c.exponential_spread ? std::exp(u(rng)) : u(rng);
      const double e = ulps(c.f(x), c.exact(x));
      if (!(e <= worst)) worst = e, at = x;
    }
    EXPECT_LE(worst, c.max_ulps) << c.name << " at " << at;
  }
  // pow over bases near 1 with large exponents, where the logarithm's low
  // part matters, and over the whole range.
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double x = std::exp(std::uniform_real_distribution<double>(-70.0, 70.0)(rng));
    const double y = std::uniform_real_distribution<double>(-10.0, 10.0)(rng) * (i % 2 ? 1.0 : 60.0);
    const long double want = powl(x, y);
    // At y = 600 only bases with |ln x| below about 1.18 give a result in the normal double range.
    // Overflowing, subnormal and zero results are skipped here; SpecialValues has pow(2, 1024) and
    // pow(2, -1074).
    if (std::isinf(static_cast<double>(want)) || static_cast<double>(want) < 0x1p-1022) continue;
    worst = std::max(worst, ulps(m::pow(x, y), want));
  }
  EXPECT_LE(worst, 1.0) << "pow";
}

TEST(Maths, SpecialValues) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double got, want;
  } cases[] = {
      {"exp(-inf)", m::exp(-inf), 0.0},         {"exp(inf)", m::exp(inf), inf},
      {"exp(710)", m::exp(710.0), inf},         {"exp(-746)", m::exp(-746.0), 0.0},
      {"exp(0)", m::exp(0.0), 1.0},             {"exp(-745)", m::exp(-745.0), 0x1p-1074},
      {"expm1(-inf)", m::expm1(-inf), -1.0},    {"expm1(inf)", m::expm1(inf), inf},
      {"expm1(-0)", m::expm1(-0.0), -0.0},      {"log(0)", m::log(0.0), -inf},
      {"log(1)", m::log(1.0), 0.0},             {"log(inf)", m::log(inf), inf},
      {"log(-1)", m::log(-1.0), nan},           {"log(min subnormal)", m::log(0x1p-1074), -744.44007192138126},
      {"log2(2^-1074)", m::log2(0x1p-1074), -1074.0}, {"log2(2^1000)", m::log2(0x1p1000), 1000.0},
      {"log1p(-1)", m::log1p(-1.0), -inf},      {"log1p(-2)", m::log1p(-2.0), nan},
      {"log1p(-0)", m::log1p(-0.0), -0.0},      {"log1p(1e300)", m::log1p(1e300), 690.77552789821368},
      {"pow(x, 0)", m::pow(nan, 0.0), 1.0},     {"pow(1, nan)", m::pow(1.0, nan), 1.0},
      {"pow(-2, 3)", m::pow(-2.0, 3.0), -8.0},  {"pow(-2, 0.5)", m::pow(-2.0, 0.5), nan},
      {"pow(-0, -3)", m::pow(-0.0, -3.0), -inf}, {"pow(0, -2)", m::pow(0.0, -2.0), inf},
      {"pow(-1, inf)", m::pow(-1.0, inf), 1.0}, {"pow(0.5, inf)", m::pow(0.5, inf), 0.0},
      {"pow(-inf, 3)", m::pow(-inf, 3.0), -inf}, {"pow(-inf, -2)", m::pow(-inf, -2.0), 0.0},
      {"pow(2, 1024)", m::pow(2.0, 1024.0), inf}, {"pow(2, -1074)", m::pow(2.0, -1074.0), 0x1p-1074},
      {"pow(10, 2)", m::pow(10.0, 2.0), 100.0}, {"pow(81, 0.5)", m::pow(81.0, 0.5), 9.0},
      {"sin(-0)", m::sin(-0.0), -0.0},          {"sin(inf)", m::sin(inf), nan},
      {"cos(nan)", m::cos(nan), nan},           {"tan(-0)", m::tan(-0.0), -0.0},
      {"tanh(inf)", m::tanh(inf), 1.0},         {"tanh(-inf)", m::tanh(-inf), -1.0},
      {"tanh(-0)", m::tanh(-0.0), -0.0},        {"tanh(nan)", m::tanh(nan), nan},
  };
  for (const Case& c : cases) {
    // NaN compares unequal to itself, so it needs its own check; its sign is left open.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got)) << c.what;
    } else {
      // No tolerance: e^-745 is about 0.57 of 2^-1074 and must round up to it, while e^-746, about
      // 0.21 of it, must give 0.
      EXPECT_EQ(c.got, c.want) << c.what;
      // -0.0 == 0.0 holds, so without the sign bit expm1(-0) could return +0 unnoticed.
      EXPECT_EQ(std::signbit(c.got), std::signbit(c.want)) << c.what;
    }
  }
}

} // namespace
