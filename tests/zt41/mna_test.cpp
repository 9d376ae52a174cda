#include "zt41/mna.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <tuple>
#include <vector>

#include "support/alloc_probe.hpp"
#include "zt41/devices.hpp"
#include "zt41/ulp.hpp"

namespace {

using zt41::mna::Circuit;
using zt41::mna::Depletion;
using zt41::mna::Kind;
using zt41::mna::Part;
using zt41::mna::DC;
using zt41::mna::TRANSIENT;

constexpr double VT25 = 0.025692579120652998; // thermal voltage at 298.15 K

zt41::devices::Bjt typical_bjt() {
  return {1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
          8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
}

zt41::mna::Jfet the_jfet() {
  return {-3.5, 0.00051, 0.005, 10, 10, 5e-12, 3e-12, 0.6, 0.5, 1e-14, 1};
}

// Principal branch of the Lambert W function for x >= 0 (Halley iteration).
double lambert_w(double x) {
  double w = x < 1 ? x : std::log(x) - std::log(std::log(x) + 1e-300 + (x < 3 ? 1 : 0));
  if (!(w > 0)) w = x / (1 + x);
  for (int i = 0; i < 100; ++i) {
    const double e = std::exp(w);
    const double f = w * e - x;
    const double step = f / (e * (w + 1) - (w + 2) * f / (2 * w + 2));
    w -= step;
    if (std::fabs(step) <= 1e-16 * std::fabs(w)) break;
  }
  return w;
}

// ---------------------------------------------------------------------------
// Construction

TEST(CircuitDeathTest, HeldNodesOutOfRange) {
  EXPECT_DEATH(Circuit(3, 0), "assertion failed: held >= 1 && held <= nodes");
  EXPECT_DEATH(Circuit(2, 3), "assertion failed: held >= 1 && held <= nodes");
}

TEST(CircuitDeathTest, SixtyFifthUnknownPanics) {
  Circuit c(1, 1);
  EXPECT_EQ(c.unknowns(), 0u);
  for (int i = 0; i < 64; ++i) c.node();
  EXPECT_EQ(c.unknowns(), 64u);
  EXPECT_DEATH(c.node(), "a circuit of more than 64 solved nodes");
}

TEST(CircuitDeathTest, NodeOutOfRangePanics) {
  Circuit c(2, 1);
  EXPECT_DEATH(c.add(Part::resistor(1, 2, 1e3)), "index out of bounds");
}

TEST(Circuit, AddBjtSeriesResistorsAndOrientation) {
  auto model = typical_bjt();
  {
    auto bare = model;
    bare.rb = bare.re = bare.rc = 0;
    Circuit c(4, 4);
    c.add_bjt(1, 2, 3, bare, false, 25);
    EXPECT_EQ(c.nodes, 4u);
    for (const Part& p : c.parts) EXPECT_NE(p.kind, Kind::Resistor);
  }
  for (bool pnp : {false, true}) {
    Circuit c(4, 4);
    c.v = {0.0, 5.0, 0.7, 0.1};
    c.add_bjt(1, 2, 3, model, pnp, 25);
    ASSERT_EQ(c.nodes, 7u);
    // New nodes for collector, base and emitter in that order, each at its
    // terminal's voltage.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> series = {{1, 4}, {2, 5}, {3, 6}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(c.parts[i].kind, Kind::Resistor);
      EXPECT_EQ(c.parts[i].a, series[i].first);
      EXPECT_EQ(c.parts[i].b, series[i].second);
      EXPECT_EQ(c.v[series[i].second], c.v[series[i].first]);
    }
    EXPECT_EQ(c.parts[0].resistance, model.rc);
    EXPECT_EQ(c.parts[3].kind, Kind::BjtCore);
    EXPECT_EQ(c.parts[3].pnp, pnp ? 1 : 0);
    EXPECT_EQ(c.parts[3].vaf, model.vaf);
    // Charges point from base to emitter/collector for NPN, towards the base
    // for PNP.
    ASSERT_EQ(c.parts.size(), 7u);
    const std::uint64_t cc = 4, bb = 5, ee = 6;
    EXPECT_EQ(c.parts[4].kind, Kind::DepletionCharge);
    EXPECT_EQ(c.parts[4].depletion, (Depletion{model.cje, model.vje, model.mje, 0.5}));
    EXPECT_EQ(c.parts[5].depletion, (Depletion{model.cjc, model.vjc, model.mjc, 0.5}));
    EXPECT_EQ(c.parts[6].kind, Kind::DiffusionCharge);
    EXPECT_EQ(c.parts[6].tt, model.tf);
    if (!pnp) {
      EXPECT_EQ(std::pair(c.parts[4].a, c.parts[4].b), std::pair(bb, ee));
      EXPECT_EQ(std::pair(c.parts[5].a, c.parts[5].b), std::pair(bb, cc));
      EXPECT_EQ(std::pair(c.parts[6].a, c.parts[6].b), std::pair(bb, ee));
    } else {
      EXPECT_EQ(std::pair(c.parts[4].a, c.parts[4].b), std::pair(ee, bb));
      EXPECT_EQ(std::pair(c.parts[5].a, c.parts[5].b), std::pair(cc, bb));
      EXPECT_EQ(std::pair(c.parts[6].a, c.parts[6].b), std::pair(ee, bb));
    }
  }
}

TEST(Circuit, AddJfetGateJunctions) {
  Circuit c(4, 4);
  const auto last = c.add_jfet(1, 2, 3, the_jfet());
  ASSERT_EQ(c.parts.size(), 5u);
  EXPECT_EQ(last, 4u);
  const Part& core = c.parts[2];
  EXPECT_EQ(core.kind, Kind::JfetCore);
  EXPECT_EQ(core.jfet.rd, 0.0);
  EXPECT_EQ(core.jfet.rs, 0.0);
  const std::uint64_t drain = 4, source = 5;
  EXPECT_EQ(std::tuple(core.a, core.b, core.c), std::tuple(drain, std::uint64_t{2}, source));
  const Part& gs = c.parts[3];
  const Part& gd = c.parts[4];
  EXPECT_EQ(std::pair(gs.a, gs.b), std::pair(std::uint64_t{2}, source));
  EXPECT_EQ(std::pair(gd.a, gd.b), std::pair(std::uint64_t{2}, drain));
  for (const Part* j : {&gs, &gd}) {
    EXPECT_EQ(j->kind, Kind::Junction);
    EXPECT_EQ(j->depletion.m, 0.5);
    EXPECT_EQ(j->tt, 0.0);
    EXPECT_EQ(j->nvt, VT25);
  }
  EXPECT_EQ(gs.depletion.cj0, 5e-12);
  EXPECT_EQ(gd.depletion.cj0, 3e-12);
}

TEST(Circuit, CriticalVoltage) {
  Circuit c(2, 1);
  const auto j = c.add(Part::junction(1, 0, 1e-14, VT25, 0, {}));
  const auto k = c.add(Part::capacitor(1, 0, 1e-9));
  EXPECT_NEAR(c.vcrit[j], 0.72525178, 1e-8);
  EXPECT_EQ(c.vcrit[k], 0.0);
}

// ---------------------------------------------------------------------------
// Newton solve and LU statistics

TEST(Newton, CapZeroFailsWithInfiniteResidual) {
  Circuit c(2, 1);
  c.add(Part::resistor(1, 0, 1e3));
  auto r = c.newton(DC, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().iterations, 0u);
  EXPECT_EQ(r.error().residual, INFINITY);
  EXPECT_EQ(c.iteration_counts[7], 1u);
  EXPECT_EQ(c.last_iterations, 0u);
  EXPECT_EQ(zt41::mna::to_string(r.error()), "NoConvergence { iterations: 0, residual: inf }");
  EXPECT_EQ(zt41::mna::to_string({100, 0.1}), "NoConvergence { iterations: 100, residual: 0.1 }");
}

// A junction across driven nodes only: no unknowns; the solve converges in
// one iteration unless the junction voltage had to be limited.
TEST(Newton, NoUnknownsConvergesUnlessLimited) {
  struct Case {
    double volts;
    bool converges_at_once;
  };
  for (const Case k : {Case{0.3, true}, Case{-2.0, true}, Case{5.0, false}}) {
    Circuit c(2, 2);
    c.add(Part::junction(1, 0, 1e-14, VT25, 0, {}));
    c.v[1] = k.volts;
    auto r = c.newton(DC, 3, 0);
    EXPECT_EQ(bool(r), k.converges_at_once) << k.volts;
    if (r) EXPECT_EQ(*r, 1u);
    else EXPECT_EQ(r.error().iterations, 3u);
  }
}

// Every converged count lands in its bucket: 1..4 alone, then 5-8, 9-16,
// 17-32 and 33 and more. The junction needs more limited iterations the
// further its voltage lies above vcrit.
TEST(Newton, IterationBuckets) {
  auto bucket_of = [](std::uint64_t it) -> std::size_t {
    if (it <= 4) return it - 1;
    if (it <= 8) return 4;
    if (it <= 16) return 5;
    if (it <= 32) return 6;
    return 7;
  };
  std::vector<bool> seen(200, false);
  for (double volts = 0.70; volts < 6.0; volts += 0.01) {
    Circuit c(2, 2);
    c.add(Part::junction(1, 0, 1e-14, VT25, 0, {}));
    c.v[1] = volts;
    auto r = c.newton(DC, 200, 0);
    ASSERT_TRUE(r) << volts;
    ASSERT_LT(*r, 200u);
    seen[*r] = true;
    std::array<std::uint64_t, 8> want{};
    want[bucket_of(*r)] = 1;
    EXPECT_EQ(c.iteration_counts, want) << *r;
  }
  for (int it : {4, 5, 8, 9, 32, 33}) EXPECT_TRUE(seen[it]) << it;
}

TEST(Newton, LinearCircuitTwoIterationsRecordsThenReplays) {
  // 10 V source, divider 1k/2k with a 3k branch to a second node.
  Circuit c(2, 2);
  const auto n1 = c.node();
  const auto n2 = c.node();
  c.add(Part::resistor(1, n1, 1e3));
  c.add(Part::resistor(n1, 0, 2e3));
  c.add(Part::resistor(n1, n2, 3e3));
  c.add(Part::resistor(n2, 0, 6e3));
  c.v[1] = 10.0;
  c.v[n1] = 3.0;
  c.v[n2] = -1.0;
  auto r = c.newton(DC, 200, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(c.lu_recordings, 1u);
  EXPECT_EQ(c.lu_recorded_from, 0u);
  EXPECT_TRUE(c.lu.recorded);
  EXPECT_TRUE(c.lu.compiled);
  EXPECT_EQ(c.iteration_counts[1], 1u);
  EXPECT_EQ(c.solves, 1u);
  EXPECT_EQ(c.total_iterations, 2u);
  // Nodal equations with the 1e-12 S leakage of every solved node:
  //   (10 - v1)/1k = v1 (1/2k + gl) + (v1 - v2)/3k,  (v1 - v2)/3k = v2 (1/6k + gl).
  const double gl = 1e-12;
  const double ratio = (1 / 3e3) / (1 / 3e3 + 1 / 6e3 + gl); // v2 = ratio v1
  const double v1 = (10 / 1e3) / (1 / 1e3 + 1 / 2e3 + gl + (1 - ratio) / 3e3);
  EXPECT_NEAR(c.v[n1], v1, 1e-12);
  EXPECT_NEAR(c.v[n2], ratio * v1, 1e-12);
}

TEST(Newton, SingularJacobianFails) {
  // A negative resistor cancels the node leakage exactly: a zero pivot.
  Circuit c(1, 1);
  const auto n1 = c.node();
  c.add(Part::resistor(n1, 0, -1e12));
  auto r = c.newton(DC, 50, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().iterations, 50u);
  EXPECT_EQ(c.last_iterations, 50u);
  EXPECT_EQ(c.iteration_counts[7], 1u);
}

// A linear circuit solved exactly: the second iteration confirms the first,
// and no residual is left at the solution (within `tolerance`, A).
void solve_exactly(Circuit& c, double tolerance) {
  auto r = c.newton(DC, 200, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  ASSERT_FALSE(c.load(DC, 0));
  for (double res : c.residual) EXPECT_NEAR(res, 0.0, tolerance);
}

// A pivot that changes at step 1 re-records from step 1 only; recorded,
// re-recorded and replayed solves all reach the exact solution.
TEST(Newton, PivotChangeReRecordsFromThatStep) {
  Circuit c(2, 2);
  const auto u0 = c.node();
  const auto u1 = c.node();
  const auto u2 = c.node();
  c.add(Part::resistor(1, u0, 1e3));
  c.add(Part::resistor(u0, 0, 1e3));
  c.add(Part::resistor(1, u1, 1e3));
  c.add(Part::resistor(u1, u2, 1.0));
  const auto neg = c.add(Part::resistor(u1, 0, 1e9));
  c.add(Part::resistor(u2, 0, 2e3));
  c.v[1] = 1.0;

  solve_exactly(c, 1e-12);
  EXPECT_EQ(c.lu_recordings, 1u);
  EXPECT_EQ(c.lu.pivots[1], 1);
  // Make |J[1][1]| smaller than |J[2][1]|: a negative conductance from u1.
  c.parts[neg].resistance = -1.0 / 0.9;
  c.conductance[neg] = -0.9;
  c.v[u0] = c.v[u1] = c.v[u2] = 0.0;
  solve_exactly(c, 1e-12);
  EXPECT_EQ(c.lu.pivots[1], 2);
  EXPECT_EQ(c.lu_recordings, 2u);
  EXPECT_EQ(c.lu_recorded_from, 1u);
  EXPECT_TRUE(c.lu.compiled);
  // Same pivots again: pure replay.
  c.v[u0] = c.v[u1] = c.v[u2] = 0.5;
  solve_exactly(c, 1e-12);
  EXPECT_EQ(c.lu_recordings, 2u);
}

// A hub node tied to a chain of 29 others fills the whole matrix at its
// elimination step: more than 4096 elimination pairs, so the program is never
// compiled and every solve walks the recorded lists, re-recording from the
// step whose pivot changed with the fill-in saved for that step.
TEST(Newton, FilledMatrixRunsFromRecordedLists) {
  constexpr std::size_t N = 30;
  Circuit c(2, 2);
  std::vector<std::uint64_t> u(N);
  for (auto& x : u) x = c.node();
  for (std::size_t i = 1; i < N; ++i) c.add(Part::resistor(u[0], u[i], 1.0 + 0.01 * double(i)));
  for (std::size_t i = 1; i + 1 < N; ++i) c.add(Part::resistor(u[i], u[i + 1], 2.0));
  c.add(Part::resistor(1, u[0], 10.0));
  std::vector<std::size_t> to_ground(N);
  for (std::size_t i = 0; i < N; ++i) to_ground[i] = c.add(Part::resistor(u[i], 0, 5.0 + double(i)));
  c.v[1] = 1.0;
  solve_exactly(c, 1e-10);
  EXPECT_FALSE(c.lu.compiled);
  EXPECT_EQ(c.lu_recordings, 2u); // one list-driven run per iteration
  EXPECT_EQ(c.lu_recorded_from, 0u);
  // A negative conductance from node 12 makes another row win step 12: the
  // walk keeps steps 0-11 and re-records from the sets saved at step 12.
  const std::size_t k = 12;
  c.parts[to_ground[k]].resistance = -1.0 / 1.6;
  c.conductance[to_ground[k]] = -1.6;
  for (auto x : u) c.v[x] = 0.0;
  solve_exactly(c, 1e-10);
  for (std::size_t s = 0; s < k; ++s) EXPECT_EQ(c.lu.pivots[s], s);
  EXPECT_NE(c.lu.pivots[k], k);
  EXPECT_EQ(c.lu_recordings, 4u);
  EXPECT_EQ(c.lu_recorded_from, 0u); // no replay was possible: runs start at 0
}

// An element added after a solve changes the pattern: the old recording lacks
// its entries, so the next solve records afresh and still converges in two.
TEST(Newton, ElementAddedAfterSolveReRecords) {
  Circuit c(2, 2);
  const auto a = c.node();
  const auto b = c.node();
  c.add(Part::resistor(1, a, 1e3));
  c.add(Part::resistor(b, 0, 1e3));
  c.v[1] = 1.0;
  ASSERT_TRUE(c.newton(DC, 200, 0));
  c.add(Part::resistor(a, b, 1.0));
  auto r = c.newton(DC, 200, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(c.lu_recordings, 2u);
  EXPECT_NEAR(c.v[a], 1001.0 / 2001.0, 1e-9);
  EXPECT_NEAR(c.v[b], 1000.0 / 2001.0, 1e-9);
}

// A diode with a series resistor from a fixed source against the closed form
// I = (nVt/R) W((Is R/nVt) e^((V + Is R)/nVt)) - Is.
TEST(Newton, DiodeSeriesResistorMatchesLambertW) {
  struct Case {
    double volts, ohms;
  };
  const double is = 7e-9, nvt = 1.9 * VT25;
  for (bool fast : {false, true}) {
    zt41::ulp::FastScope scope(fast);
    for (const Case k : {Case{5.0, 1e3}, Case{0.4, 1e3}, Case{15.0, 100.0}, Case{1.0, 1e5},
                         Case{-5.0, 1e3}}) {
      Circuit c(2, 2);
      const auto n = c.node();
      c.add(Part::resistor(1, n, k.ohms));
      c.add(Part::junction(n, 0, is, nvt, 0, {}));
      c.v[1] = k.volts;
      auto r = c.newton(DC, 200, 0);
      ASSERT_TRUE(r) << k.volts;
      const double x = is * k.ohms / nvt * std::exp((k.volts + is * k.ohms) / nvt);
      const double i = nvt / k.ohms * lambert_w(x) - is;
      const double vd = k.volts - i * k.ohms;
      // The 1e-12 S junction GMIN and node leakage lie beside the diode: they
      // move the node by at most their current times the resistor.
      EXPECT_NEAR(c.v[n], vd, 1e-12 + 2.02e-12 * std::fabs(vd) * k.ohms)
          << k.volts << " " << k.ohms;
    }
  }
}

// Transistors: at the solution the current through each series resistor
// equals the core's terminal current from the device law, for both polarities.
TEST(Newton, BjtTerminalCurrentsFollowTheLaw) {
  const auto model = typical_bjt();
  for (bool pnp : {false, true}) {
    const double s = pnp ? -1.0 : 1.0;
    Circuit c(4, 4);
    c.v = {0.0, s * 5.0, s * 0.68, 0.0};
    c.add_bjt(1, 2, 3, model, pnp, 25);
    auto r = c.newton(DC, 200, 0);
    ASSERT_TRUE(r) << pnp;
    const auto at = model.at(25);
    const double vbe = s * (c.v[5] - c.v[6]);
    const double vbc = s * (c.v[5] - c.v[4]);
    const auto cur = at.currents_d(vbe, vbc, model.vaf);
    const double ic_r = s * (c.v[1] - c.v[4]) / model.rc;
    const double ib_r = s * (c.v[2] - c.v[5]) / model.rb;
    const double ie_r = s * (c.v[6] - c.v[3]) / model.re;
    EXPECT_GT(cur.ic, 1e-4);
    EXPECT_NEAR(ic_r, cur.ic, 1e-6 * cur.ic);
    EXPECT_NEAR(ib_r, cur.ib, 1e-6 * cur.ic);
    EXPECT_NEAR(ie_r, cur.ic + cur.ib, 1e-6 * cur.ic);
  }
}

// A JFET in saturation with its gate and source at 0 V and a drain resistor:
// Id = beta vto^2 (1 + lambda vds), vds = V - R Id.
TEST(Newton, JfetSaturationClosedForm) {
  auto model = the_jfet();
  model.rd = model.rs = 0;
  Circuit c(2, 2);
  const auto d = c.node();
  c.add(Part::resistor(1, d, 1e3));
  c.add_jfet(d, 0, 0, model);
  c.v[1] = 15.0;
  auto r = c.newton(DC, 200, 0);
  ASSERT_TRUE(r);
  const double k = model.beta * model.vto * model.vto;
  const double vds = (15.0 - 1e3 * k) / (1.0 + 1e3 * k * model.lambda);
  EXPECT_NEAR(c.v[d], vds, 1e-7);
}

// The square law is symmetric: a JFET whose drain is pulled below its source
// (inverted) settles where the same part wired the other way round does.
TEST(Newton, JfetInvertedMirrorsNormal) {
  auto model = the_jfet();
  model.rd = model.rs = 0;
  double settled[2];
  for (int wiring = 0; wiring < 2; ++wiring) {
    Circuit c(3, 3); // ground, -15 V
    const auto x = c.node();
    c.add(Part::resistor(2, x, 2.2e3));
    // Gate tied to the lower terminal: no gate junction conducts.
    if (wiring == 0) c.add_jfet(x, x, 0, model); // drain below source: inverted
    else c.add_jfet(0, x, x, model);             // source below drain: normal
    c.v[2] = -15.0;
    auto r = c.newton(DC, 200, 0);
    ASSERT_TRUE(r) << wiring;
    EXPECT_LE(*r, 30u) << wiring;
    settled[wiring] = c.v[x];
  }
  EXPECT_LT(settled[0], -1.0);
  EXPECT_NEAR(settled[0], settled[1], 1e-9);
}

TEST(Limiting, JunctionRule) {
  struct Case {
    double vnew, vold, want;
  };
  const double vt = VT25, vcrit = 0.6;
  for (const Case k : {
           Case{0.5, 0.0, 0.5},                               // below vcrit: unchanged
           Case{0.65, 0.64, 0.65},                            // within 2 vt: unchanged
           Case{2.0, 0.6, 0.6 + vt * std::log(1 + 1.4 / vt)}, // logarithmic step
           Case{2.0, -1.0, vt * std::log(2.0 / vt)},          // from reverse bias
       }) {
    EXPECT_NEAR(zt41::mna::limit_junction(k.vnew, k.vold, vt, vcrit), k.want, 1e-15) << k.vnew;
  }
  // A step down far enough that 1 + (vnew - vold)/vt <= 0 lands on vcrit.
  EXPECT_EQ(zt41::mna::limit_junction(0.7, 3.0, vt, 0.6), 0.6);
}

// ---------------------------------------------------------------------------
// Transient steps

// RC low-pass from a 1 V step, against the theta recurrence
//   C (v' - v)/(dt θ) - ((1-θ)/θ) i = (1 - v')/R,  i' = (1 - v')/R.
TEST(Step, RcStepFollowsThetaRecurrence) {
  const double r = 1e3, cap = 1e-6, dt = 1.0 / 48000;
  for (double theta : {1.0, 0.5}) {
    Circuit c(2, 2);
    const auto n = c.node();
    c.add(Part::resistor(1, n, r));
    c.add(Part::capacitor(n, 0, cap));
    c.theta = theta;
    ASSERT_TRUE(c.newton(DC, 200, 0));
    c.accept(DC, 0);
    c.v[1] = 1.0;
    double v = 0, i = 0;
    for (int k = 0; k < 200; ++k) {
      ASSERT_TRUE(c.step(dt));
      const double a = cap / (dt * theta);
      const double vn = (1.0 / r + a * v + (1 - theta) / theta * i) / (a + 1.0 / r);
      i = (1 - vn) / r;
      v = vn;
      ASSERT_NEAR(c.v[n], v, 1e-8) << "theta " << theta << " step " << k;
    }
    if (theta == 1.0) {
      for (double ip : c.i_prev) EXPECT_EQ(ip, 0.0);
    }
  }
}

// A diode-capacitor node driven by a sine through a resistor: nonlinear, so a
// single Newton iteration lands somewhere that depends on its start.
struct Clipper {
  Circuit c{2, 2};
  std::uint64_t out = 0;
  Clipper() {
    out = c.node();
    c.add(Part::resistor(1, out, 1e3));
    c.add(Part::junction(out, 0, 1e-9, 1.5 * VT25, 0, {1e-12, 0.6, 0.4, 0.5}));
    c.add(Part::capacitor(out, 0, 1e-7));
    c.v[1] = 0.2;
    c.newton(DC, 200, 0);
    c.accept(DC, 0);
  }
};

enum class Start { Previous, Predicted };

// Runs one step and reports which start the solve used, by repeating its
// single iteration from each candidate start on a copy.
Start observed_start(Circuit& c, double dt) {
  Circuit from_prev = c;
  Circuit from_pred = c;
  for (std::size_t j = c.held; j < c.nodes; ++j) {
    from_pred.v[j] = 3 * c.v[j] - 3 * c.v_prev[j] + c.v_prev2[j];
  }
  c.abstol = from_prev.abstol = from_pred.abstol = 1e300; // one iteration
  EXPECT_TRUE(c.step(dt));
  EXPECT_TRUE(from_prev.newton(TRANSIENT, 1, dt));
  EXPECT_TRUE(from_pred.newton(TRANSIENT, 1, dt));
  const double got = c.v[2];
  EXPECT_NE(from_prev.v[2], from_pred.v[2]);
  if (got == from_pred.v[2]) return Start::Predicted;
  EXPECT_EQ(got, from_prev.v[2]);
  return Start::Previous;
}

TEST(Step, PredictionRules) {
  const double dt = 1e-5;
  Clipper k;
  Circuit& c = k.c;
  int t = 0;
  auto drive = [&] {
    ++t;
    c.v[1] = 0.2 + 0.3 * std::sin(0.3 * t) + 0.002 * t;
  };
  drive();
  EXPECT_EQ(observed_start(c, dt), Start::Previous); // dt_prev = dt_prev2 = 0
  drive();
  EXPECT_EQ(observed_start(c, dt), Start::Previous); // dt_prev2 = 0
  drive();
  EXPECT_EQ(observed_start(c, dt), Start::Predicted);
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Previous); // another dt
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Previous);
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Predicted);
  c.dt_prev = 0; // a discontinuous change suppresses the next prediction
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Previous);
  drive();
  observed_start(c, dt * 0.5);
  // With a limit, a large extrapolated move falls back to the previous point.
  const double move = std::fabs(c.v_prev2[2] + 2 * c.v[2] - 3 * c.v_prev[2]);
  ASSERT_GT(move, 0.0);
  c.predict_limit = move * 0.5;
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Previous);
  c.predict_limit = 1.0;
  drive();
  EXPECT_EQ(observed_start(c, dt * 0.5), Start::Predicted);
}

TEST(Step, FailedStepRestoresEverything) {
  Clipper k;
  Circuit& c = k.c;
  for (int t = 1; t <= 5; ++t) {
    c.v[1] = 0.5 * t;
    ASSERT_TRUE(c.step(1e-5));
  }
  const Circuit before = c;
  c.v[1] = 3.0;
  c.max_iterations = 1;
  auto r = c.step(1e-5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().iterations, 1u);
  EXPECT_EQ(c.v[2], before.v[2]);
  EXPECT_EQ(c.v_prev, before.v_prev);
  EXPECT_EQ(c.v_prev2, before.v_prev2);
  EXPECT_EQ(c.dt_prev, before.dt_prev);
  EXPECT_EQ(c.dt_prev2, before.dt_prev2);
  EXPECT_EQ(c.q_prev, before.q_prev);
  EXPECT_EQ(c.i_prev, before.i_prev);
}

// ---------------------------------------------------------------------------
// Charge laws

TEST(Charges, DepletionContinuousAtForwardKnee) {
  for (const Depletion d : {Depletion{1.5e-11, 0.75, 0.33, 0.5}, Depletion{5e-12, 0.6, 0.5, 0.5},
                            Depletion{1e-12, 0.7, 0.4, 0.8}}) {
    const double vf = d.fc * d.vj;
    const auto [q_above, c_above] = d.charge(vf);
    const double x = 1 - d.fc;
    const double g = std::pow(x, -d.m);
    EXPECT_NEAR(q_above, d.cj0 * d.vj * (1 - x * g) / (1 - d.m), 1e-12 * std::fabs(q_above));
    EXPECT_NEAR(c_above, d.cj0 * g, 1e-12 * c_above);
    // Just below the knee the exact branch agrees to first order.
    const auto [q_below, c_below] = d.charge(std::nextafter(vf, 0.0));
    EXPECT_NEAR(q_below, q_above, 1e-12 * std::fabs(q_above));
    EXPECT_NEAR(c_below, c_above, 1e-12 * c_above);
  }
}

TEST(Charges, NearSeriesMatchesExactLaw) {
  const Depletion d{1.5e-11, 0.75, 0.33, 0.5};
  const auto k = d.consts();
  zt41::mna::DepletionCache cache;
  d.charge_near(cache, k, 0.1); // fills the cache at 0.1 V
  const double x0 = cache.x0;
  for (double v : {0.1, 0.1005, 0.0995, 0.102, -1.0, 0.3, 0.374}) {
    const auto [q, cap] = d.charge_near(cache, k, v);
    const auto [qe, ce] = d.charge(v);
    EXPECT_NEAR(q, qe, 1e-14 * std::fabs(d.cj0 * d.vj)) << v;
    EXPECT_NEAR(cap, ce, 1e-13 * ce) << v;
  }
  // The series leaves the cache alone near its point.
  zt41::mna::DepletionCache near;
  d.charge_near(near, k, 0.1);
  d.charge_near(near, k, 0.1001);
  EXPECT_EQ(near.x0, x0);
}

TEST(Charges, DiffusionLinearAboveOneVolt) {
  const double is = 1e-14, nvt = VT25, tt = 6e-10;
  const auto [q1, c1] = zt41::mna::diffusion_charge(1.0, is, nvt, tt);
  for (double v : {1.5, 3.0}) {
    const auto [q, cap] = zt41::mna::diffusion_charge(v, is, nvt, tt);
    EXPECT_EQ(cap, c1);
    EXPECT_NEAR(q, q1 + (v - 1.0) * c1, 1e-12 * q);
  }
}

// A junction without depletion charge or transit time (cj0 == 0, vj == 0)
// holds no charge at any voltage, so the history a DC solve starts is finite
// and the transient steps after it converge.
TEST(Charges, JunctionWithoutChargeHoldsNone) {
  Circuit c(2, 2);
  const auto x = c.node();
  c.add(Part::resistor(1, x, 1e3));
  c.add(Part::capacitor(x, 0, 1e-9));
  const auto j = c.add(Part::junction(x, 0, 1e-14, VT25, 0, {}));
  for (double v : {-1.0, 0.0, 0.3, 0.8}) {
    c.v[x] = v;
    EXPECT_EQ(c.charge(c.v, j), std::pair(0.0, 0.0)) << v;
  }
  c.v[1] = 1.0;
  ASSERT_TRUE(c.newton(DC, 200, 0));
  c.accept(DC, 0);
  EXPECT_EQ(c.q_prev[j], 0.0);
  c.v[1] = 2.0;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(c.step(1e-6)) << k;
  EXPECT_GT(c.v[x], 0.5);
}

// ---------------------------------------------------------------------------
// Real-time path

// A common-emitter stage with an emitter capacitor and coupling capacitor,
// stepped from a copy of the built circuit: neither the copy's steps nor a DC
// re-solve (which re-records its LU program) allocate.
TEST(Step, TransistorStepsAllocateNothing) {
  Circuit proto(3, 3); // ground, 12 V supply, input
  const auto base = proto.node();
  const auto coll = proto.node();
  const auto emit = proto.node();
  const auto out = proto.node();
  proto.add(Part::resistor(1, base, 47e3));
  proto.add(Part::resistor(base, 0, 10e3));
  proto.add(Part::capacitor(2, base, 1e-6));
  proto.add(Part::resistor(1, coll, 4.7e3));
  proto.add(Part::resistor(emit, 0, 1e3));
  proto.add(Part::capacitor(emit, 0, 1e-5));
  proto.add(Part::capacitor(coll, out, 1e-6));
  proto.add(Part::resistor(out, 0, 100e3));
  proto.add_bjt(coll, base, emit, typical_bjt(), false, 25);
  proto.v[1] = 12.0;
  ASSERT_TRUE(proto.newton(DC, 200, 0));
  proto.accept(DC, 0);

  Circuit c = proto;
  const double dt = 1.0 / 48000;
  std::size_t failures = 0;
  double peak = 0;
  {
    zt41_test::AllocProbe probe;
    for (int k = 0; k < 4000; ++k) {
      c.v[2] = 0.05 * std::sin(2 * std::numbers::pi * 440 * k * dt);
      if (!c.step(dt)) ++failures;
      if (k > 2000) peak = std::max(peak, std::fabs(c.v[out]));
    }
    c.v[2] = 0.0;
    if (!c.newton(DC, 200, 0)) ++failures;
    EXPECT_EQ(probe.count(), 0u);
  }
  EXPECT_EQ(failures, 0u);
  // The stage amplifies: about 4.7 times (collector over emitter resistor,
  // the emitter capacitor lifting it further at 440 Hz).
  EXPECT_GT(peak, 0.1);
}

} // namespace
