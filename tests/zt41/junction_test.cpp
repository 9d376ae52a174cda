/*
 * Checks the Newton solvers for junction circuits against answers obtained another way: bisection,
 * the circuit equations written out again, finite differences and std::tanh. The solvers start
 * from a warm value or a state object and leave their result in the latter, so the tests look both
 * at what is returned and at what is left behind. COUNTS is shared by all tests and records solves
 * that did not converge, so a test reads it before solving and compares with that reading, not
 * with zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zt41/junction.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace {

using namespace zt41::devices;
using zt41::unconverged::COUNTS;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const Bjt TYPICAL{1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
                  8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};

// Root of a monotonic increasing f on [lo, hi] by plain bisection in long
// double: the independent reference for the Newton solvers.
template <class F>
double bisect(F f, long double lo, long double hi) {
  for (int i = 0; i < 300; ++i) {
    // A positive value puts the root below mid, so hi moves; zero or less moves lo. If f does not
    // change sign between lo and hi, the result merely creeps to one end.
    const long double mid = (lo + hi) / 2;
    (f(mid) > 0 ? hi : lo) = mid;
  }
  return double((lo + hi) / 2);
}

TEST(SeriesJunction, DiodeWithSeriesResistanceMatchesBisection) {
  const IdealDiode diode{1e-14, 0.0257};
  // Covers forward drive, reverse bias, a heavy current and a NaN start. At 0.3 V and 10 ohms the
  // diode passes about 1.2 nA, so the resistor drops a mere 12 nV.
  struct Case {
    double v_total, r, start;
  } cases[] = {{5.0, 1e3, 0.0}, {0.3, 10.0, 0.3}, {-5.0, 1e3, 0.0}, {20.0, 0.1, 0.7}, {3.0, 1e5, NaN}};
  for (auto c : cases) {
    const auto before = COUNTS[zt41::unconverged::SERIES_JUNCTION];
    const auto got = series_junction_from(c.v_total, c.r, diode, c.start);
    // The resistor's drop has the sign of the diode voltage, so the root lies between 0 and
    // v_total, whichever is larger.
    const double want = bisect(
        [&](long double v) { return v + c.r * 1e-14L * std::expm1(v / 0.0257L) - c.v_total; },
        std::min(c.v_total, 0.0), std::max(c.v_total, 0.0));
    EXPECT_NEAR(got.v, want, 1e-12) << c.v_total << " " << c.r;
    // Looser than the check on v, because an error in v grows by r times the diode's conductance:
    // about 0.1 * 190 / 0.0257 = 740 in the 20 V case.
    EXPECT_NEAR(got.v + c.r * got.i, c.v_total, 1e-9 * (1 + std::fabs(c.v_total)));
    EXPECT_EQ(COUNTS[zt41::unconverged::SERIES_JUNCTION], before);
  }
}

TEST(SeriesJunction, DegenerateInputs) {
  const IdealDiode diode{1e-14, 0.0257};
  const auto no_r = series_junction_from(0.65, 0.0, diode, 0.1);
  EXPECT_EQ(no_r.v, 0.65);
  EXPECT_EQ(no_r.i, diode(0.65).i);
  const auto zero = series_junction_from(0.0, 1e3, diode, 0.5);
  EXPECT_EQ(zero.v, 0.0);
  EXPECT_EQ(zero.i, 0.0);
  // A non-finite target must not stop the process; any value may come back.
  (void)series_junction_from(NaN, 1e3, diode, 0.5);
  (void)series_junction_from(INF, 1e3, diode, NaN);
}

TEST(SeriesJunction, TransistorLaws) {
  const BjtAt m = TYPICAL.at(25.0);
  const BaseLaw base = m.base_law();
  const EmitterLaw emitter{base, m.bf};
  // Base fed from 2 V through 47 kohm; emitter law through 1 kohm from 1.5 V.
  const auto b = series_junction_from(2.0, 47e3, base, 0.6);
  EXPECT_NEAR(b.v + 47e3 * base(b.v).i, 2.0, 1e-12);
  const auto e = series_junction_from(1.5, 1e3, emitter, 0.6);
  // The returned current must belong to the returned voltage. Below 1.5 mA doubles lie at most
  // about 2e-19 apart, so 1e-18 leaves room for rounding and little else.
  EXPECT_NEAR(e.i, (m.bf + 1) * base(e.v).i, 1e-18);
  EXPECT_NEAR(e.v + 1e3 * e.i, 1.5, 1e-12);
}

TEST(PairTanh, AnchorSeriesAndFastPath) {
  for (bool fast : {false, true}) {
    zt41::ulp::FastScope scope(fast);
    PairWarm pair;
    for (double u = -25.0; u <= 25.0; u += 0.0173) {
      const double t = pair.tanh(u);
      EXPECT_NEAR(t, std::tanh(u), 4e-16) << u << (fast ? " fast" : "");
      EXPECT_EQ(pair.anchor, u); // steps of 0.0173 always re-anchor
      if (!fast) {
        EXPECT_EQ(t, zt41::maths::tanh(u));
      }
    }
    // Near the anchor: series step, anchor kept.
    pair.tanh(0.8);
    // Offsets up to 0.0099 must use the series, while the 0.0173 steps above must not, so the
    // reach of an anchor has to stay between these two figures.
    for (double d : {-0.0099, -1e-5, 0.0, 3e-3, 0.0099}) {
      EXPECT_NEAR(pair.tanh(0.8 + d), std::tanh(0.8 + d), 4e-16) << d;
      EXPECT_EQ(pair.anchor, 0.8);
    }
  }
  zt41::ulp::FastScope scope(true);
  PairWarm pair;
  // 1 - tanh(20.5) is about 2 * exp(-41) = 3e-18, far less than half the spacing of doubles just
  // below 1, so exactly 1 is the rounded result.
  EXPECT_EQ(pair.tanh(20.5), 1.0);
  EXPECT_EQ(pair.tanh(-300.0), -1.0);
  // Doubles near 0.015 lie 1.7e-18 apart; the 4e-16 used above would hide an error of over 200
  // such steps.
  EXPECT_NEAR(pair.tanh(0.015), std::tanh(0.015), 1e-17);
}

// The root has the sign of v and is no larger in size; the extra 1 on both sides keeps the bracket
// open when v is 0.
double pair_reference(double v, double r, double w) {
  return bisect([&](long double x) { return x + r * std::tanh(x / w) - v; }, -std::fabs(v) - 1, std::fabs(v) + 1);
}

TEST(DegeneratedPair, SolvesColdAndWarmAgainstBisection) {
  const auto before = COUNTS[zt41::unconverged::DEGENERATED_PAIR];
  PairWarm pair; // x NaN: starts from the linear solution
  // One pair runs through all the rows, so from the second on a solve starts at the previous root.
  // The order matters: 0.3 to -0.31 makes the warm start cross zero.
  struct Case {
    double v, r, w;
  } cases[] = {{0.01, 20.0, 0.05}, {0.3, 20.0, 0.05}, {-0.31, 20.0, 0.05}, {2.0, 5.0, 0.052}, {0.0, 3.0, 0.05}};
  for (auto c : cases) {
    const auto s = degenerated_warm_to(pair, c.v, c.r, c.w, 1e-15);
    const double x = pair_reference(c.v, c.r, c.w);
    EXPECT_NEAR(pair.x, x, 1e-13) << c.v;
    EXPECT_NEAR(s.t, std::tanh(x / c.w), 1e-13) << c.v;
    // Differentiating x + r * t = v with dt/dx = g gives dt/dv = g / (1 + r * g). In the last row
    // t = 0, so g = 20, r * g = 60 and the slope is 20 / 61.
    const double g = (1 - s.t * s.t) / c.w;
    EXPECT_NEAR(s.slope, g / (1 + c.r * g), 1e-12);
    EXPECT_DOUBLE_EQ(s.one_plus_rg, 1 + c.r * g);
    EXPECT_DOUBLE_EQ(s.rg, c.r * g);
    // The slope is dt/dv.
    PairWarm hi, lo;
    // Both sides use fresh pairs and solve cold, so the difference owes nothing to the warm start
    // under test.
    const double h = 1e-7;
    const double fd = (degenerated_warm_to(hi, c.v + h, c.r, c.w, 1e-15).t -
                       degenerated_warm_to(lo, c.v - h, c.r, c.w, 1e-15).t) / (2 * h);
    EXPECT_NEAR(s.slope, fd, 1e-6 * (std::fabs(fd) + 1e-3));
  }
  EXPECT_EQ(COUNTS[zt41::unconverged::DEGENERATED_PAIR], before);
}

TEST(DegeneratedPair, WithoutDegenerationGivesTanh) {
  PairWarm pair;
  pair.x = 0.4; // a stale warm start
  const auto s = degenerated_warm_to(pair, 0.07, 0.0, 0.05, 1e-15);
  EXPECT_EQ(pair.x, 0.07);
  EXPECT_NEAR(s.t, std::tanh(0.07 / 0.05), 1e-16);
}

TEST(DegeneratedPair, OscillatingStartCountsOneMiss) {
  // Newton bounces between the flat ends of tanh: x = +-1000.
  PairWarm pair;
  // At 3 the slope 1 + 1000 * (1 - tanh^2) is about 10.9, so a Newton step lands near -89. There
  // tanh is flat and the slope is 1, which sends x to 1000, then -1000, and so on around the root
  // at 0.
  pair.x = 3.0;
  const auto before = COUNTS[zt41::unconverged::DEGENERATED_PAIR];
  const auto s = degenerated_warm_to(pair, 0.0, 1000.0, 1.0, 1e-15);
  // A failed solve adds one miss, however many iterations it used.
  EXPECT_EQ(COUNTS[zt41::unconverged::DEGENERATED_PAIR], before + 1);
  EXPECT_TRUE(std::isfinite(s.t));
}

// Common-emitter stage: base from 2 V through 10 kohm, collector from 10 V
// through 1 kohm, emitter to ground through 1 kohm.
JunctionNetwork common_emitter() { return {2.0, 10e3, 10.0, 1e3, 0.0, 1e3, INF}; }

TEST(JunctionsLimited, SolutionSatisfiesTheNetwork) {
  const BjtAt m = TYPICAL.at(25.0);
  const auto net = common_emitter();
  JunctionState state{0.0, -5.0};
  const auto before = COUNTS[zt41::unconverged::JUNCTIONS];
  const auto s = solve_junctions_limited(m, TYPICAL, false, state, net, 200);
  EXPECT_EQ(COUNTS[zt41::unconverged::JUNCTIONS], before);
  EXPECT_EQ(state.vbe, s.vbe);
  EXPECT_EQ(state.vbc, s.vbc);
  // Rebuilds the node voltages from the terminal currents, adding the transistor's own series
  // resistances to the external ones.
  const double ie = s.ic + s.ib;
  const double vb = 2.0 - s.ib * (10e3 + TYPICAL.rb);
  const double ve = ie * (1e3 + TYPICAL.re);
  const double vc = 10.0 - s.ic * (1e3 + TYPICAL.rc);
  EXPECT_NEAR(s.vbe, vb - ve, 1e-10);
  EXPECT_NEAR(s.vbc, vb - vc, 1e-10);
  // The 1.05 is the emitter resistor plus the base resistor divided by the gain: 1 kohm + 10 kohm
  // / 200 = 1.05 kohm, giving about 1.24 mA.
  EXPECT_NEAR(ie, 1.3e-3 / 1.05, 0.2e-3); // about (2 - 0.65 - ib*10k) / 1k
  EXPECT_GT(s.ic / s.ib, 100.0);
}

TEST(JunctionsLimited, StepsAreLimitedAndTheCapCounts) {
  const BjtAt m = TYPICAL.at(25.0);
  const auto net = common_emitter();
  for (JunctionState start : {JunctionState{0.0, -9.0}, JunctionState{1.5, 1.0}}) {
    JunctionState state = start;
    for (int it = 0; it < 40; ++it) {
      const JunctionState before = state;
      const auto misses = COUNTS[zt41::unconverged::JUNCTIONS];
      // With a cap of one iteration, the change in state is a single limited Newton step.
      solve_junctions_limited(m, TYPICAL, false, state, net, 1);
      for (double d : {state.vbe - before.vbe, state.vbc - before.vbc}) {
        // The limits differ by direction because current rises exponentially: 2 * vt more already
        // multiplies exp(v / vt) by about 7.4. The factor 1 + 1e-12 absorbs rounding in the
        // subtraction.
        EXPECT_LE(d, 2 * m.vt * (1 + 1e-12));
        EXPECT_GE(d, -0.2 * (1 + 1e-12));
      }
      if (it == 0) { // far from the solution the first step is cut to a limit
        const double dbe = state.vbe - before.vbe, dbc = state.vbc - before.vbc;
        const bool at_limit = std::fabs(dbe - 2 * m.vt) < 1e-12 || std::fabs(dbe + 0.2) < 1e-12 ||
                              std::fabs(dbc - 2 * m.vt) < 1e-12 || std::fabs(dbc + 0.2) < 1e-12;
        EXPECT_TRUE(at_limit) << dbe << " " << dbc;
      }
      // A step that still moved the state cannot count as converged. Nothing is asked of the
      // counter when the state stood still.
      const bool moved = state.vbe != before.vbe || state.vbc != before.vbc;
      if (moved) {
        EXPECT_EQ(COUNTS[zt41::unconverged::JUNCTIONS], misses + 1);
      }
    }
  }
}

struct TailFixture {
  BjtAt at = TYPICAL.at(25.0);
  // Tail base at -13 V through 1 kohm, emitter to -15 V through 10 kohm,
  // pair bases at 0 V with 100 ohm emitter resistors.
  TailPair make(bool pnp) const {
    // The supplies change sign for PNP, but -5 V does not: it is a base-collector voltage, taken
    // in the device's own sense.
    const double s = pnp ? -1.0 : 1.0;
    return TailPair{at, TYPICAL, at, TYPICAL, s * -13.0, 1e3, s * -15.0, 10e3, 0.0, -5.0, 100.0, 0.0, pnp};
  }
};

TEST(TailPair, OperatingPointSplitsTheTailCurrent) {
  TailFixture fx;
  const TailPair p = fx.make(false);
  TailState state{0.6, -10.0, 0.6};
  const auto before = COUNTS[zt41::unconverged::JUNCTIONS];
  const auto s = solve_tail_pair(p, state, 60);
  EXPECT_EQ(COUNTS[zt41::unconverged::JUNCTIONS], before);
  const auto tail = fx.at.currents_d(s.vbe_tail, s.vbc_tail, TYPICAL.vaf);
  const auto pair = fx.at.currents_d(s.vbe_pair, -5.0, TYPICAL.vaf);
  // The two halves of the pair are alike, so their emitter currents together make up the tail's
  // collector current.
  EXPECT_NEAR(2 * (pair.ic + pair.ib), s.ic_tail, 1e-12);
  EXPECT_NEAR(s.ic_tail, tail.ic, 1e-18);
  EXPECT_NEAR(s.v_common, -(100.3 * (pair.ic + pair.ib) + s.vbe_pair + pair.ib * TYPICAL.rb), 1e-12);
  // 2.0 is the tail's base supply less its emitter supply, -13 - (-15); the drops across the base
  // and emitter paths come off it.
  EXPECT_NEAR(s.vbe_tail, 2.0 - (1e3 + 10) * tail.ib - 10000.3 * (tail.ib + tail.ic), 1e-10);
  EXPECT_NEAR(s.vbc_tail, 0.5 * tail.ic - 13.0 - s.v_common - 1010 * tail.ib, 1e-10);
  EXPECT_NEAR(s.ic_tail, 0.135e-3, 0.02e-3); // about (2 - 0.65) / 10 kohm
}

TEST(TailPair, PnpIsTheMirrorImage) {
  TailFixture fx;
  TailState n_state{0.6, -10.0, 0.6}, p_state = n_state;
  const auto n = solve_tail_pair(fx.make(false), n_state, 60);
  const auto p = solve_tail_pair(fx.make(true), p_state, 60);
  EXPECT_NEAR(p.ic_tail, n.ic_tail, 1e-15);
  EXPECT_NEAR(p.vbe_pair, n.vbe_pair, 1e-12);
  EXPECT_NEAR(p.vbc_tail, n.vbc_tail, 1e-12);
  // Currents and junction voltages agree for both polarities; the common node is a real node
  // voltage and changes sign.
  EXPECT_NEAR(p.v_common, -n.v_common, 1e-12);
}

TEST(TailPair, SingularSystemStopsAtOnceWithOneMiss) {
  Bjt dead = TYPICAL;
  dead.is = 0.0;
  dead.ise = 0.0;
  const BjtAt at = dead.at(25.0);
  const TailPair p{at, dead, at, dead, -13.0, 1e3, -15.0, 10e3, 0.0, -5.0, 100.0, 0.0, false};
  TailState state{0.6, -10.0, 0.6};
  const auto before = COUNTS[zt41::unconverged::JUNCTIONS];
  solve_tail_pair(p, state, 60);
  // One miss and an untouched state show that the solver gives up without writing a useless step
  // into the next warm start.
  EXPECT_EQ(COUNTS[zt41::unconverged::JUNCTIONS], before + 1);
  EXPECT_EQ(state.vbe_tail, 0.6);
  EXPECT_EQ(state.vbc_tail, -10.0);
  EXPECT_EQ(state.vbe_pair, 0.6);
}

} // namespace
