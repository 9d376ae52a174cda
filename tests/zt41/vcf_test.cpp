#include "zt41/vcf.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "support/alloc_probe.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace {

using namespace zt41::vcf;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double RATE = 48000.0;

// A filter set up the way the voice plays it at ULTRA (false) or HI (true).
Vcf make_filter(bool hi_quality, double emphasis_res = 1e9) {
  Vcf v(4, RATE);
  v.circuit.emphasis_res = emphasis_res;
  v.prepare(4);
  v.table_mode = hi_quality;
  v.fast = hi_quality;
  v.newton_tol = hi_quality ? 1e-4 : 1e-10;
  return v;
}

// The ladder's corner in Hz at a control current.
double corner_hz(const Vcf& v, double control) {
  const LadderBias b = v.circuit.bias_at(ladder_device(v.circuit.bjt, v.circuit.ladder_vbc, 25.0), control);
  return b.stage_current[0] / (4.0 * b.stage_vt[0] * b.stage_cap[0]) / (2.0 * std::numbers::pi);
}

// Output amplitude for a small sine input current of frequency f (Hz),
// measured by correlation over 0.2 s after 0.4 s of settling.
double response(Vcf v, double control, double f) {
  const zt41::ulp::FastScope scope(v.fast);
  const int settle = static_cast<int>(RATE * 0.4);
  const int measure = static_cast<int>(RATE * 0.2);
  double sc = 0.0;
  double ss = 0.0;
  for (int i = 0; i < settle + measure; ++i) {
    const double phase = 2.0 * std::numbers::pi * f * i / RATE;
    const double y = v.tick(1e-7 * std::sin(phase), 3.0 / 33000.0, control).first;
    if (i >= settle) {
      sc += y * std::cos(phase);
      ss += y * std::sin(phase);
    }
  }
  return 2.0 * std::hypot(sc, ss) / measure;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

// ---------------------------------------------------------------------------
// Output-stage tables and interpolation.

TEST(OutputStage, TablesPassThroughTheMeasuredRows) {
  struct Row {
    const std::array<double, 1001>* table;
    double x;
    double value;
  };
  const Row rows[] = {
      {&OUT_CURRENT, -1.0, -0.00553150865},  {&OUT_CURRENT, -0.2, -0.005513472693},
      {&OUT_CURRENT, -0.1, -0.004880092959}, {&OUT_CURRENT, -0.02, -0.001220120202},
      {&OUT_CURRENT, 0.0, 0.0},              {&OUT_CURRENT, 0.02, 0.001082894556},
      {&OUT_CURRENT, 0.1, 0.003016813138},   {&OUT_CURRENT, 0.186, 0.003135356524},
      {&OUT_CURRENT, 0.5, 0.003052697718},   {&OUT_CURRENT, 1.0, 0.002877817536},
      {&OUT_INPUT, -1.0, -1.100153683e-07},  {&OUT_INPUT, -0.1, -7.784011795e-08},
      {&OUT_INPUT, 0.0, 0.0},                {&OUT_INPUT, 0.1, 8.593351625e-08},
      {&OUT_INPUT, 0.12, 2.122231427e-06},   {&OUT_INPUT, 0.2, 4.6237117e-05},
      {&OUT_INPUT, 0.5, 0.0002460653558},    {&OUT_INPUT, 1.0, 0.0006288873276},
  };
  for (const Row& r : rows) {
    const auto k = static_cast<std::size_t>(std::lround((r.x + 1.0) / 0.002));
    EXPECT_EQ((*r.table)[k], r.value) << r.x;
  }
  // The measured maxima stay the maxima.
  EXPECT_EQ(*std::max_element(OUT_CURRENT.begin(), OUT_CURRENT.end()), OUT_CURRENT[593]);
  EXPECT_EQ(*std::max_element(OUT_INPUT.begin(), OUT_INPUT.end()), OUT_INPUT[1000]);
  // Shapes: steep through 0 V, saturated below -0.2 V, drawn current near
  // -1e-7 A for negative voltages and monotone.
  const Sloped at0 = table_hermite(OUT_CURRENT.data(), 1001, OUT_FIRST, OUT_STEP, 0.0);
  EXPECT_NEAR(at0.slope, 0.0587, 0.003);
  for (std::size_t k = 0; k < 400; ++k) EXPECT_NEAR(OUT_CURRENT[k], -0.00552, 2e-5) << k;
  for (std::size_t k = 0; k <= 450; ++k) EXPECT_NEAR(OUT_INPUT[k], -0.95e-7, 0.2e-7) << k;
  for (std::size_t k = 1; k < 1001; ++k) EXPECT_GT(OUT_INPUT[k], OUT_INPUT[k - 1]) << k;
}

TEST(TableHermite, NodesSlopesExtrapolationAndNaN) {
  const double t[] = {0.0, 1.0, 4.0, 9.0, 16.0}; // x^2 at x = 0..4
  for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(table_hermite(t, 5, 0.0, 1.0, k).value, t[k]);
  // Slope agrees with the value's finite difference inside the table.
  for (double x : {0.3, 1.5, 2.7, 3.9}) {
    const double d = (table_hermite(t, 5, 0.0, 1.0, x + 1e-6).value - table_hermite(t, 5, 0.0, 1.0, x - 1e-6).value) / 2e-6;
    EXPECT_NEAR(table_hermite(t, 5, 0.0, 1.0, x).slope, d, 1e-6) << x;
  }
  // Catmull-Rom reproduces the interior of a quadratic exactly.
  EXPECT_DOUBLE_EQ(table_hermite(t, 5, 0.0, 1.0, 1.5).value, 2.25);
  // Linear beyond both ends, through the two end entries; scaled abscissae.
  EXPECT_DOUBLE_EQ(table_hermite(t, 5, 0.0, 1.0, -2.0).value, -2.0);
  EXPECT_DOUBLE_EQ(table_hermite(t, 5, 0.0, 1.0, 6.0).value, 16.0 + 2.0 * 7.0);
  EXPECT_DOUBLE_EQ(table_hermite(t, 5, 10.0, 0.5, 11.0).value, 4.0);
  EXPECT_DOUBLE_EQ(table_hermite(t, 5, 10.0, 0.5, 11.0).slope, (9.0 - 1.0) / 2.0 / 0.5);
  // Non-finite positions never index the table.
  EXPECT_TRUE(std::isnan(table_hermite(t, 5, 0.0, 1.0, NaN).value));
  EXPECT_EQ(table_hermite(t, 5, 0.0, 1.0, INFINITY).value, INFINITY);
  EXPECT_EQ(table_hermite(t, 5, 0.0, 1.0, -INFINITY).value, -INFINITY);
}

TEST(PlainPair, FollowsTanhOnEveryBranch) {
  const double r = 0.01;
  const double w = 0.05;
  for (double v : {0.0, 1e-4, -5e-4, 0.003, -0.02, 0.2, 0.9, -1.5, 30.0}) {
    const Sloped p = plain_pair(v, r, w);
    const double y = std::tanh(v / (r + w));
    EXPECT_NEAR(p.value, y, 4e-16 + 1e-14 * std::fabs(y)) << v;
    EXPECT_NEAR(p.slope, (1.0 - y * y) / (r + w), 1e-12) << v;
  }
  EXPECT_TRUE(std::isnan(plain_pair(NaN, r, w).value));
}

// ---------------------------------------------------------------------------
// Equations and linear solve.

// A state and inputs away from rest, so every term of the equations is live.
struct Live {
  State x{0.004, -0.003, 0.002, -0.005, 0.05, -0.01, 0.02, 0.015, -0.03};
  SubInputs in;
  VcfCircuit c;
  Live(bool table_mode) {
    c.emphasis_res = 2000.0;
    in.a = 2e-5;
    in.g = 1.0 / 11000.0;
    in.drive_gain = 1.7;
    in.p = 1.05;
    in.bias = c.bias_at(ladder_device(c.bjt, c.ladder_vbc, 25.0), 3e-4);
    in.table_mode = table_mode;
  }
};

TEST(VcfEquations, JacobianAndGradientMatchFiniteDifferences) {
  for (bool table_mode : {false, true}) {
    Live s(table_mode);
    Warms warms{};
    Matrix9 jac;
    State grad;
    const Eval at = s.c.eval_sparse(s.x, s.in, &jac, &grad, warms, true);
    for (std::size_t col = 0; col < 9; ++col) {
      const double h = 1e-5;
      State up = s.x;
      State down = s.x;
      up[col] += h;
      down[col] -= h;
      Warms w1{};
      Warms w2{};
      const Eval eu = s.c.eval_sparse(up, s.in, nullptr, nullptr, w1, false);
      const Eval ed = s.c.eval_sparse(down, s.in, nullptr, nullptr, w2, false);
      for (std::size_t row = 0; row < 9; ++row) {
        const double fd = (eu.f[row] - ed.f[row]) / (2.0 * h);
        const double scale = std::fabs(fd) + std::fabs(jac[row][col]) + 1e-9;
        EXPECT_NEAR(jac[row][col], fd, 1e-5 * scale) << "row " << row << " col " << col << " table " << table_mode;
      }
      const double fy = (eu.y - ed.y) / (2.0 * h);
      EXPECT_NEAR(grad[col], fy, 1e-5 * (std::fabs(fy) + 1e-9)) << "col " << col;
    }
    EXPECT_TRUE(std::isfinite(at.y));
  }
}

// Dense Gaussian elimination with partial pivoting of (I - s J) e = r.
State dense_solve(const Matrix9& j, double s, const State& r) {
  double a[9][10];
  for (int i = 0; i < 9; ++i) {
    for (int k = 0; k < 9; ++k) a[i][k] = (i == k ? 1.0 : 0.0) - s * j[i][k];
    a[i][9] = r[i];
  }
  for (int i = 0; i < 9; ++i) {
    int p = i;
    for (int q = i + 1; q < 9; ++q)
      if (std::fabs(a[q][i]) > std::fabs(a[p][i])) p = q;
    for (int k = 0; k < 10; ++k) std::swap(a[i][k], a[p][k]);
    for (int q = i + 1; q < 9; ++q) {
      const double f = a[q][i] / a[i][i];
      for (int k = i; k < 10; ++k) a[q][k] -= f * a[i][k];
    }
  }
  State e;
  for (int i = 8; i >= 0; --i) {
    double sum = a[i][9];
    for (int k = i + 1; k < 9; ++k) sum -= a[i][k] * e[k];
    e[i] = sum / a[i][i];
  }
  return e;
}

TEST(SolveLoop, MatchesADenseSolveAndPairsLaneByLane) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Live s(trial % 2 == 0);
    for (double& v : s.x) v *= u(rng) * 3.0;
    Warms warms{};
    Matrix9 ja;
    Matrix9 jb;
    State grad;
    s.c.eval_sparse(s.x, s.in, &ja, &grad, warms, true);
    // A second, unrelated system with the same pattern and stiffer entries.
    jb = ja;
    for (auto& row : jb)
      for (double& v : row)
        if (v != 0.0) v *= 1.0 + 0.5 * u(rng);
    State ra;
    State rb;
    for (int i = 0; i < 9; ++i) {
      ra[i] = u(rng) * 1e-3;
      rb[i] = u(rng) * 1e-2;
    }
    const double step = 1.0 / (4.0 * RATE) / 2.0;
    const State ea = solve_loop(ja, step, ra);
    const State eb = solve_loop(jb, step * 1.5, rb);
    const State da = dense_solve(ja, step, ra);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(ea[i], da[i], 1e-9 * (std::fabs(da[i]) + 1e-9)) << i;
    const auto [pa, pb] = solve_loop_pair(ja, step, ra, jb, step * 1.5, rb);
    EXPECT_EQ(pa, ea);
    EXPECT_EQ(pb, eb);
  }
}

TEST(SolveLoop, SingularBlockGivesZeroInsteadOfDividing) {
  // s J = I on the dense block's diagonal: I - s J has zero rows 5..8 there.
  Matrix9 j{};
  const double s = 0.5;
  for (int i = 5; i < 9; ++i) j[i][i] = 2.0;
  const State r{1e-3, 2e-3, 3e-3, 4e-3, 5e-3, 1.0, 1.0, 1.0, 1.0};
  const State e = solve_loop(j, s, r);
  for (int i = 5; i < 9; ++i) EXPECT_EQ(e[i], 0.0) << i;
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(e[i], r[i], 1e-15) << i; // the identity rows
}

// ---------------------------------------------------------------------------
// Operating point and its table.

TEST(LadderBias, TableRowsAreExactAndLookupPathsFollowTheRange) {
  Vcf v = make_filter(true);
  const BiasTable* table = v.table();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->size(), BIAS_ROWS);
  const LadderDevice dev = ladder_device(v.circuit.bjt, v.circuit.ladder_vbc, 25.0);
  for (std::size_t k : {0u, 1u, 511u, 1023u}) {
    const double c = std::exp(std::log(1e-9) + std::log(1e7) * static_cast<double>(k) / 1023.0);
    const LadderBias exact = v.circuit.bias_at(dev, c);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR((*table)[k].stage_current[i], exact.stage_current[i], 1e-12 * exact.stage_current[i]);
      EXPECT_NEAR((*table)[k].stage_cap[i], exact.stage_cap[i], 1e-12 * exact.stage_cap[i]);
    }
    EXPECT_EQ((*table)[k].input_vt, (*table)[k].stage_vt[0]);
  }
  // Between rows the blend stays close to the exact operating point.
  for (double c : {3.3e-8, 7.7e-6, 2.2e-4, 5.5e-3}) {
    v.drive(0.0, 0.0, c);
    const LadderBias exact = v.circuit.bias_at(dev, c);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(v.bias().stage_current[i], exact.stage_current[i], 5e-5 * exact.stage_current[i]) << c;
      EXPECT_NEAR(v.bias().stage_degeneration[i], exact.stage_degeneration[i], 1e-3 * exact.stage_degeneration[i]);
      EXPECT_NEAR(v.bias().stage_vt[i], exact.stage_vt[i], 1e-6 * exact.stage_vt[i]);
    }
  }
  // Just above 1 nA: rows 0 and 1; just below 10 mA: rows 1022 and 1023.
  const double lo = 1e-9 * 1.000001;
  v.drive(0.0, 0.0, lo);
  const double h_lo = (std::log(lo) + 20.72326583694641) / 16.11809565095832 * 1023.0;
  EXPECT_EQ(v.bias(), blend((*table)[0], (*table)[1], h_lo));
  const double top = 1e-2 * 0.999999;
  v.drive(0.0, 0.0, top);
  const double h_top = (std::log(top) + 20.72326583694641) / 16.11809565095832 * 1023.0;
  EXPECT_EQ(v.bias(), blend((*table)[1022], (*table)[1023], h_top - 1022.0));
  // 10 mA and above, below 1 nA, NaN and negative currents: exact.
  for (double c : {1e-2, 0.05, 5e-10, NaN, -1e-3, 0.0}) {
    v.drive(0.0, 0.0, c);
    EXPECT_EQ(v.bias(), v.circuit.bias_at(dev, c)) << c;
  }
  v.drive(0.0, 0.0, NaN);
  for (double i : v.bias().stage_current) EXPECT_EQ(i, 0.0);
  // A changed temperature no longer matches the table's key: exact until
  // the filter is prepared again.
  v.circuit_temp = 30.0;
  v.drive(0.0, 0.0, 2.2e-4);
  EXPECT_EQ(v.bias(), v.circuit.bias_at(ladder_device(v.circuit.bjt, v.circuit.ladder_vbc, 30.0), 2.2e-4));
}

TEST(LadderBias, StageCurrentsShrinkUpTheLadder) {
  const VcfCircuit c;
  const LadderBias b = c.bias_at(ladder_device(c.bjt, c.ladder_vbc, 25.0), 1e-4);
  EXPECT_LT(b.stage_current[0], 1e-4);
  for (int k = 1; k < 4; ++k) {
    EXPECT_LT(b.stage_current[k], b.stage_current[k - 1]);
    EXPECT_GT(b.stage_current[k], 0.99 * b.stage_current[k - 1]);
  }
  EXPECT_EQ(b.input_vt, b.stage_vt[0]);
}

TEST(LadderBias, FiltersShareTablesByCircuitAndTemperature) {
  Vcf a = make_filter(true);
  Vcf b = make_filter(true);
  EXPECT_EQ(a.table(), b.table());
  Vcf c(4, RATE);
  c.circuit.emphasis_res = 1e9;
  c.circuit.loop_trim_pos = 0.782635; // does not change a row, but is part of the key
  c.prepare(4);
  EXPECT_NE(c.table(), a.table());
  EXPECT_EQ(*c.table(), *a.table());
}

// ---------------------------------------------------------------------------
// The filter's responses.

TEST(VcfResponse, FourEqualPolesAtTheCorner) {
  for (bool hi_quality : {false, true}) {
    const Vcf v = make_filter(hi_quality);
    const double control = 4.4e-5;
    const double fc = corner_hz(v, control);
    ASSERT_GT(fc, 900.0);
    ASSERT_LT(fc, 1100.0);
    const double pass = response(v, control, fc / 8.0);
    // Four equal poles: each 3 dB down at the corner.
    EXPECT_NEAR(db(response(v, control, fc) / pass), -12.0, 1.0) << hi_quality;
    // Toward 24 dB per octave above it.
    const double octave = db(response(v, control, 2.0 * fc) / response(v, control, 4.0 * fc));
    EXPECT_GT(octave, 20.0) << hi_quality;
    EXPECT_LT(octave, 25.0) << hi_quality;
  }
}

TEST(VcfResponse, FullEmphasisOscillatesNearTheCorner) {
  for (bool hi_quality : {false, true}) {
    Vcf v = make_filter(hi_quality, 0.0); // EMPHASIS fully up: no emphasis resistance
    const zt41::ulp::FastScope scope(hi_quality);
    const double control = 1e-4;
    const double fc = corner_hz(v, control);
    State kick{};
    kick[0] = 1e-3;
    v.set_state(kick);
    const int n = static_cast<int>(RATE * 0.6);
    double prev = 0.0;
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    double peak = 0.0;
    for (int i = 0; i < n; ++i) {
      const double y = v.tick(0.0, 3.0 / 33000.0, control).first;
      if (i > n / 2) {
        if (prev < 0.0 && y >= 0.0) {
          const double t = i - 1 + (-prev) / (y - prev);
          if (first < 0.0) first = t;
          last = t;
          ++crossings;
        }
        peak = std::max(peak, std::fabs(y));
      }
      prev = y;
    }
    ASSERT_GT(crossings, 10);
    const double f = (crossings - 1) * RATE / (last - first);
    EXPECT_NEAR(f / fc, 1.0, 0.1) << hi_quality;
    EXPECT_GT(peak, 0.1) << hi_quality; // a sustained, large oscillation
  }
}

TEST(VcfStep, HiTakesTwoNewtonStepsAndCountsNoMissUltraCounts) {
  // A tolerance nothing meets: every sub-step runs to its cap.
  for (bool hi_quality : {true, false}) {
    Vcf v = make_filter(hi_quality, 0.0);
    v.newton_tol = 0.0;
    const zt41::ulp::FastScope scope(hi_quality);
    const std::uint64_t before = zt41::unconverged::COUNTS[zt41::unconverged::LADDER];
    for (int i = 0; i < 10; ++i) v.tick(i % 2 ? 1e-4 : -1e-4, 1.0 / 11000.0, 1e-4);
    const std::uint64_t misses = zt41::unconverged::COUNTS[zt41::unconverged::LADDER] - before;
    EXPECT_EQ(misses, hi_quality ? 0u : 40u); // ULTRA: one per sub-step
    for (double x : v.state()) EXPECT_TRUE(std::isfinite(x));
  }
}

TEST(VcfStep, OperatingPointAndPrewarpAreReusedUntilTheControlChanges) {
  Vcf v = make_filter(true);
  v.tick(0.0, 1e-4, 1e-4);
  const std::uint64_t n = v.bias_updates();
  v.tick(0.0, 1e-4, 1e-4);
  EXPECT_EQ(v.bias_updates(), n);
  v.tick(0.0, 1e-4, 1.1e-4);
  EXPECT_EQ(v.bias_updates(), n + 1);
  v.invalidate_bias(); // as when table_mode changes
  v.tick(0.0, 1e-4, 1.1e-4);
  EXPECT_EQ(v.bias_updates(), n + 2);
  EXPECT_GE(v.prewarp(), 1.0);
  // A corner far above the step's reach clamps theta at 1.4.
  Vcf slow(1, 8000.0);
  slow.tick(0.0, 1e-4, 5e-3);
  EXPECT_DOUBLE_EQ(slow.prewarp(), std::tan(1.4) / 1.4);
  // Zero current: theta at its floor, p = 1 to rounding.
  Vcf idle(4, RATE);
  idle.tick(0.0, 1e-4, 0.0);
  EXPECT_NEAR(idle.prewarp(), 1.0, 1e-15);
}

TEST(VcfStep, ConductanceHoldStopsAfterEightyRepeats) {
  Vcf v = make_filter(true);
  for (int i = 0; i < 100; ++i) v.tick(0.0, 1e-4, 1e-4);
  EXPECT_EQ(v.held_count(), 80u);
  v.tick(0.0, 2e-4, 1e-4);
  EXPECT_EQ(v.held_count(), 0u);
  v.tick(0.0, 2e-4, 1e-4);
  EXPECT_EQ(v.held_count(), 1u);
}

TEST(VcfStep, HighLevelModeTendsToTheNegatedOutput) {
  Vcf plain = make_filter(true);
  Vcf high = make_filter(true);
  high.hi = true;
  const zt41::ulp::FastScope scope(true);
  double y_plain = 0.0;
  double y_high = 0.0;
  for (int i = 0; i < static_cast<int>(RATE * 2.0); ++i) {
    y_plain = plain.tick(3e-5, 1.0 / 33000.0, 1e-4).first;
    y_high = high.tick(3e-5, 1.0 / 33000.0, 1e-4).first;
  }
  ASSERT_GT(std::fabs(y_plain), 1e-5);
  EXPECT_NEAR(y_high, -y_plain, 1e-3 * std::fabs(y_plain));
}

TEST(VcfStep, OversampleSwitchesOnlyToTheSpareFactor) {
  Vcf v(4, RATE);
  v.set_oversample(2); // spare factor is 4: nothing
  EXPECT_EQ(v.factor(), 4u);
  v.prepare(2);
  v.set_oversample(2);
  EXPECT_EQ(v.factor(), 2u);
  EXPECT_DOUBLE_EQ(v.step(), 1.0 / (2.0 * RATE));
  v.set_oversample(4); // the spare now holds the old factor
  EXPECT_EQ(v.factor(), 4u);
  EXPECT_DOUBLE_EQ(v.step(), 1.0 / (4.0 * RATE));
}

// ---------------------------------------------------------------------------
// Paired step.

// Two filters and their own inputs: one loud, one nearly silent, so that the
// quiet one converges in its first iteration while the loud one does not.
struct Pair {
  Vcf a;
  Vcf b;
  Pair(bool hi_a, bool hi_b) : a(make_filter(hi_a, 500.0)), b(make_filter(hi_b, 20000.0)) {}
  static double in_a(int i) { return 4e-5 * std::sin(0.05 * i) + (i % 97 == 0 ? 1e-4 : 0.0); }
  static double in_b(int i) { return 1e-12 * std::sin(0.01 * i); }
};

TEST(VcfPair, HiPairGivesEachFiltersOwnOutput) {
  // Either filter may be the one that goes on alone after the first iteration.
  for (bool quiet_first : {false, true}) {
    Pair paired(true, true);
    Pair single(true, true);
    const zt41::ulp::FastScope scope(true);
    for (int i = 0; i < 2000; ++i) {
      const double ca = 2e-4 * (1.0 + 0.5 * std::sin(0.003 * i));
      double pa;
      double pb;
      if (quiet_first) {
        std::tie(pb, pa) = Vcf::tick_pair(paired.b, paired.a, Pair::in_b(i), 1.0 / 33000.0, 3e-5, Pair::in_a(i),
                                          1.0 / 11000.0, ca);
      } else {
        std::tie(pa, pb) = Vcf::tick_pair(paired.a, paired.b, Pair::in_a(i), 1.0 / 11000.0, ca, Pair::in_b(i),
                                          1.0 / 33000.0, 3e-5);
      }
      const double sa = single.a.tick(Pair::in_a(i), 1.0 / 11000.0, ca).first;
      const double sb = single.b.tick(Pair::in_b(i), 1.0 / 33000.0, 3e-5).first;
      ASSERT_NEAR(pa, sa, 1e-12 * (std::fabs(sa) + 1e-6)) << i;
      ASSERT_NEAR(pb, sb, 1e-12 * (std::fabs(sb) + 1e-6)) << i;
    }
  }
}

TEST(VcfPair, UnpairableFiltersAreSteppedOneAfterTheOther) {
  struct Case {
    bool hi_a;
    bool hi_b;
    bool fast_b;
    unsigned factor_b;
  };
  for (const Case c : {Case{true, false, true, 4}, Case{true, true, false, 4}, Case{true, true, true, 2}}) {
    Pair paired(c.hi_a, c.hi_b);
    Pair single(c.hi_a, c.hi_b);
    for (Pair* p : {&paired, &single}) {
      p->b.fast = c.fast_b;
      p->b.prepare(c.factor_b);
      p->b.set_oversample(c.factor_b);
    }
    for (int i = 0; i < 300; ++i) {
      const auto [pa, pb] = Vcf::tick_pair(paired.a, paired.b, Pair::in_a(i), 1e-4, 1e-4, Pair::in_b(i), 1e-4, 1e-4);
      EXPECT_EQ(pa, single.a.tick(Pair::in_a(i), 1e-4, 1e-4).first);
      EXPECT_EQ(pb, single.b.tick(Pair::in_b(i), 1e-4, 1e-4).first);
    }
  }
}

TEST(VcfPair, StepsAllocateNothing) {
  Vcf a = make_filter(true);
  Vcf b = make_filter(true);
  Vcf u = make_filter(false);
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 50; ++i) {
    Vcf::tick_pair(a, b, 1e-5, 1e-4, 1e-4, -1e-5, 1e-4, 2e-4);
    u.tick(1e-5, 1e-4, 1e-4);
  }
  EXPECT_EQ(probe.count(), 0u);
}

// Filters in lanes: every lane's output has the bits of its filter's own
// tick, at 1 to 4 lanes (and 6, two groups), on the AVX2 and the portable
// code. The lanes end their solves at different iterations: a quiet lane
// after the first, a lane with a tight tolerance only at the cap, loud ones
// either way; cutoff and input sweep, and one sample is far out of range.
TEST(VcfLanes, EveryLaneKeepsItsOwnFiltersBits) {
  struct Setup {
    double emphasis;
    double tol;
    double level;
    double control;
  };
  const Setup setups[6] = {{500.0, 1e-4, 4e-5, 2e-4},   {20000.0, 1e-4, 1e-12, 3e-5}, {2000.0, 1e-14, 3e-5, 8e-5},
                           {800.0, 1e-4, 8e-5, 1.2e-3}, {1e9, 1e-14, 2e-6, 5e-6},     {5000.0, 1e-4, 6e-5, 4e-4}};
  auto make = [&setups](std::size_t j) {
    Vcf v = make_filter(true, setups[j].emphasis);
    v.newton_tol = setups[j].tol;
    return v;
  };
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const zt41::ulp::FastScope scope(true);
  for (LanePath path : {LanePath::Portable, LanePath::Auto}) {
    set_lane_path(path);
    EXPECT_EQ(lanes_use_avx2(), avx2 && path == LanePath::Auto);
    for (std::size_t count : {1u, 2u, 3u, 4u, 6u}) {
      std::vector<Vcf> lanes;
      std::vector<Vcf> single;
      for (std::size_t j = 0; j < count; ++j) {
        lanes.push_back(make(j));
        single.push_back(make(j));
      }
      std::vector<Vcf*> filters;
      for (Vcf& v : lanes) filters.push_back(&v);
      for (int i = 0; i < 1200; ++i) {
        LaneInput in[6];
        double out[6];
        for (std::size_t j = 0; j < count; ++j) {
          const Setup& s = setups[j];
          const double sweep = 1.0 + 0.8 * std::sin(0.004 * i + static_cast<double>(j));
          in[j] = {s.level * std::sin((0.03 + 0.01 * static_cast<double>(j)) * i) + (i % 97 == 0 ? 1e-4 : 0.0),
                   1.0 / (11000.0 + 2000.0 * static_cast<double>(j)), s.control * sweep};
          if (i == 700 && j == 1) in[j].input = 1e200;
        }
        Vcf::tick_lanes(filters.data(), in, out, count);
        for (std::size_t j = 0; j < count; ++j) {
          const double y = single[j].tick(in[j].input, in[j].conductance, in[j].control).first;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(y))
              << "avx2 " << lanes_use_avx2() << " count " << count << " lane " << j << " sample " << i;
        }
      }
    }
  }
  set_lane_path(LanePath::Auto);
}

TEST(VcfLanes, FourLanesAllocateNothing) {
  std::vector<Vcf> v;
  for (int j = 0; j < 4; ++j) v.push_back(make_filter(true));
  Vcf* const filters[4] = {&v[0], &v[1], &v[2], &v[3]};
  const LaneInput in[4] = {{1e-5, 1e-4, 1e-4}, {-1e-5, 1e-4, 2e-4}, {3e-5, 1e-4, 5e-5}, {0.0, 1e-4, 1e-3}};
  double out[4];
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 50; ++i) Vcf::tick_lanes(filters, in, out, 4);
  EXPECT_EQ(probe.count(), 0u);
}

// ---------------------------------------------------------------------------
// Exponential converter.

// Built on several threads, the converter table is the serial one bit for bit;
// so is the shared table of the voice's converter, which is written into the
// library (tools/gen-filter-expo writes it again when this fails), and a
// table solved on a thread that flushes subnormals to zero.
TEST(FilterExpoTable, ParallelBuildIsTheSerialBuild) {
  const FilterExpo expo;
  const ExpoTable serial = ExpoTable::make(expo, 25.0, 1);
  const ExpoTable parallel = ExpoTable::make(expo, 25.0, 4);
  const auto& shared = *ExpoTable::shared(expo, 25.0);
  const ExpoTable flushed = [&] {
    const zt41::ulp::FlushScope flush;
    return ExpoTable::make(expo, 25.0, 4);
  }();
  for (const ExpoTable* t : {&parallel, &shared, &flushed}) {
    EXPECT_EQ(std::memcmp(t->ln_current.data(), serial.ln_current.data(), sizeof serial.ln_current), 0);
    EXPECT_EQ(std::memcmp(t->node_current.data(), serial.node_current.data(), sizeof serial.node_current), 0);
    EXPECT_TRUE(t->expo == expo);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t->temperature), std::bit_cast<std::uint64_t>(25.0));
  }
}

TEST(FilterExpoTable, CurrentAndNodeSolvesTheNortonNode) {
  const FilterExpo expo;
  const auto table = ExpoTable::shared(expo, 25.0);
  EXPECT_EQ(table.get(), ExpoTable::shared(expo, 25.0).get()); // one table per key
  for (std::size_t k = 0; k < ExpoTable::SIZE; ++k) {
    ASSERT_TRUE(std::isfinite(table->ln_current[k])) << k;
    ASSERT_TRUE(std::isfinite(table->node_current[k])) << k;
  }
  const double g = 1.0 / (expo.network_a + expo.network_b) + 1.0 / 200000.0 + 1.0 / 33000.0 + 1e-5;
  for (const double i : {-2e-4, 0.0, 3e-5, 1e-4, 2.2e-4}) {
    const auto [control, v] = table->current_and_node(i, g);
    // The node voltage where g v = i + node current of the converter itself.
    double lo = -0.8;
    double hi = 0.8;
    for (int k = 0; k < 40; ++k) {
      const double mid = 0.5 * (lo + hi);
      (g * mid - i - expo.at_node(mid, 25.0).node_current > 0.0 ? hi : lo) = mid;
    }
    const double v_exact = 0.5 * (lo + hi);
    EXPECT_NEAR(v, v_exact, 1e-9) << i;
    const double c_exact = expo.at_node(v_exact, 25.0).control;
    EXPECT_NEAR(control, c_exact, 1e-5 * c_exact) << i;
  }
  // The library exponential with the fast flag clear.
  {
    const zt41::ulp::FastScope scope(false);
    const auto [c, v] = table->current_and_node(1e-4, g);
    const double l = table_hermite(table->ln_current.data(), ExpoTable::SIZE, -0.8, 0.001, v).value;
    EXPECT_EQ(c, std::exp(l));
  }
  // Non-finite inputs stay off the table indices and give a finite current;
  // a current far beyond the table passes no more than the table's top.
  const double top = std::exp(table->ln_current.back());
  for (const double i : {NaN, HUGE_VAL, -HUGE_VAL, 1e300, 1e5, -1e5}) {
    const auto [c, v] = table->current_and_node(i, g);
    EXPECT_TRUE(std::isfinite(c) && std::isfinite(v)) << i;
    EXPECT_LE(c, top * (1.0 + 1e-12)) << i;
  }
}

// Broken inputs for a stretch of samples: the state stays finite, a Newton
// step that is not a number counts as a miss, and the filter plays on.
TEST(VcfStep, BrokenInputsLeaveTheStateFiniteAndTheFilterPlaying) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double input, conductance, control, drive;
  } cases[] = {
      {NaN, 1.0 / 11000.0, 1e-4, 1.0},  {1e-4, NaN, 1e-4, 1.0},         {1e-4, 1.0 / 11000.0, NaN, 1.0},
      {inf, -inf, inf, inf},            {1e-4, 1.0 / 11000.0, 1e300, 1.0}, {1e300, 1e300, 1e-4, 1e300},
      {-1e300, 1.0 / 11000.0, 1e10, NaN},
  };
  for (bool hi_quality : {true, false}) {
    for (const auto& c : cases) {
      Vcf v = make_filter(hi_quality, 0.0);
      const zt41::ulp::FastScope scope(hi_quality);
      for (int i = 0; i < 200; ++i) v.tick(1e-5 * std::sin(i * 0.1), 1.0 / 11000.0, 1e-4);
      for (int i = 0; i < 100; ++i) {
        v.drive_gain = c.drive;
        ASSERT_TRUE(std::isfinite(v.tick(c.input, c.conductance, c.control).first)) << i;
        for (double x : v.state()) ASSERT_TRUE(std::isfinite(x)) << hi_quality << " " << c.control;
      }
      v.drive_gain = 1.0;
      double peak = 0.0;
      for (int i = 0; i < 4800; ++i) {
        const double y = v.tick(1e-5 * std::sin(i * 0.1), 1.0 / 11000.0, 1e-4).first;
        ASSERT_TRUE(std::isfinite(y)) << i;
        if (i > 2400) peak = std::max(peak, std::fabs(y));
      }
      EXPECT_GT(peak, 1e-3) << hi_quality << " " << c.input << " " << c.control;
    }
  }
}

} // namespace
