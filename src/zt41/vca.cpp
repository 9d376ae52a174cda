// VCA: the signal path through the three pairs, the full bias solve, and the
// per-sample control side (scheduled and forced solves, interpolation between
// them, exact per-sample refinement of the two tail transistors, and the
// bias-node step). The drive table for the reduced-cost quality is in
// vca_drive.cpp.
//
// Component record P (ohms, farads, volts):
//   P0 input divider upper resistor, P1 input coupling capacitor, P2 divider
//   lower resistor; P3, P4, P5 pair-1 collector resistors, balance trim and
//   its position; P6, P7, P8 pair-2 loads, trim and position; P9 pair-1 tail
//   collector resistor; P10, P11, P12 pair-1 tail base resistor, emitter to
//   ground, emitter to V-; P13 pair-2 tail collector resistor; P14 pair-2
//   tail base divider lower resistor; P15, P16 pair-2 tail emitter to ground,
//   to V-; P17, P18 bias-input series resistor and voltage; P19, P20 pair-2
//   output node resistor and capacitor; P21 output-pair tail emitter
//   resistor; P22 output-pair emitter resistors; P23, P24 output collector
//   resistors; P25 output coupling capacitor; P26, P27 output series resistor
//   and load; P28, P29 ladder resistor and first bias node capacitor; P30,
//   P31, P32 ladder resistors; P33, P34 resistor and second bias node
//   capacitor; P35, P36 supplies V+ and V-.
#include "zt41/vca.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zt41/maths.hpp"
#include "zt41/unconverged.hpp"
#include "zt41/vcf.hpp"

namespace zt41::vca {

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline double par(double a, double b) noexcept { return a * b / (a + b); }
} // namespace

VcaCircuit VcaCircuit::standard() noexcept {
  VcaCircuit c;
  c.p = {160e3, 0.33e-6, 820.0,  100.0, 25.0,   0.564, 330.0, 100.0, 0.496, 1e3,
         68e3,  6.8e3,   180e3,  470.0, 33e3,   3.3e3, 150e3, 33e3,  10.0,  10e3,
         0.1e-6, 62.0,   4.7,    680.0, 680.0,  10e-6, 1e3,   10e3,  120.0, 220e-6,
         150.0, 120.0,   120.0,  510.0, 220e-6, 10.0,  -10.0};
  c.a = {5e-15, 420, 1e-14, 1.5, 100, 0.1, 4, 50, 0.5, 1, 5e-12, 0.75, 0.33, 3e-12, 0.75, 0.33,
         4e-10, 3,   1.5,   1.11, 25};
  c.b = {5e-15, 200, 1e-14, 1.5, 60, 0.1, 4, 20, 0.5, 1, 6e-12, 0.75, 0.33, 5e-12, 0.75, 0.33,
         6e-10, 3,   1.5,   1.11, 25};
  return c;
}

Vca::Vca(const VcaCircuit& circuit, double rate, double control) : c_(circuit) {
  temp_ = 25.0;
  dt_ = 1.0 / rate;
  const double r = rate / 3000.0;
  interval_ = r >= 1.5 ? static_cast<int>(std::min(std::floor(r + 0.5), 1e6)) : 1;
  at_a_ = c_.a.at(temp_);
  at_b_ = c_.b.at(temp_);
  for (auto& t : junctions_.tails) t = {0.6, -1.0, 0.6};
  for (auto& j : junctions_.refine) j = {0.6, 1e-4};
  bias_.vbc = {-1.0, -1.0, -4.5};
  last_x_ = NaN;
  form_path_consts();
  settle(control);
}

void Vca::form_path_consts() noexcept {
  const auto& p = c_.p;
  PathConsts& k = pc_;
  k.rs = p[0] * p[2] / (p[0] + p[2]);
  k.div = p[2] / (p[0] + p[2]);
  k.ra = p[3] + p[4] * (1.0 - p[5]);
  k.rb = p[3] + p[4] * p[5];
  k.sa = p[6] + p[7] * p[8];
  k.sb = p[6] + p[7] * (1.0 - p[8]);
  k.u_r = p[19] * k.sa / (p[19] + k.sa);
  k.node_r = p[19] + k.sa;
  k.load = p[26] + p[27];
  k.g = 1.0 / p[24] + 1.0 / (p[26] + p[27]);
  k.gp = k.sa / (p[19] + k.sa);
  const double tau1 = p[1] * (p[0] + p[2]);
  const double tau2 = p[20] * p[19];
  const double tau3 = p[25] * (p[26] + p[27]);
  k.k1 = dt_ / (2.0 * tau1);
  k.dt_tau1 = dt_ / tau1;
  k.k2 = (1.0 - k.gp) * dt_ / (2.0 * tau2);
  k.dt_tau2 = dt_ / tau2;
  k.k3 = dt_ / (2.0 * tau3);
  k.dt_tau3 = dt_ / tau3;
}

void Vca::ladder(Bias& b) const noexcept {
  const auto& p = c_.p;
  b.ladder = (p[32] * b.ib + (p[35] - n1_ - n2_) + (p[31] + p[32]) * b.ia) / (p[30] + p[31] + p[32]);
  b.supply = p[35] - n1_ - p[30] * b.ladder;
  b.second = b.supply - p[31] * (b.ladder - b.ia);
}

std::array<double, 4> Vca::solve_bias(double x) noexcept {
  const auto& p = c_.p;
  at_a_ = c_.a.at(temp_);
  at_b_ = c_.b.at(temp_);
  const double vplus = p[35], vminus = p[36];
  const double re1 = par(p[11], p[12]), ve1 = re1 * vminus / p[12];
  const double rb2 = p[14] * p[17] / (p[14] + p[17]), vb2 = p[14] * p[18] / (p[14] + p[17]);
  const double re2 = par(p[15], p[16]), ve2 = re2 * vminus / p[16];
  const double ra = p[3] + p[4] * (1.0 - p[5]), rb = p[3] + p[4] * p[5];
  const double sa = p[6] + p[7] * p[8], sb = p[6] + p[7] * (1.0 - p[8]);
  const devices::BjtAt* at[3] = {&at_a_, &at_a_, &at_b_};
  const devices::Bjt* model[3] = {&c_.a, &c_.a, &c_.b};
  Bias& b = bias_;
  const Bias before = bias_;
  const Junctions before_j = junctions_;
  bool converged = false;
  for (int pass = 0; pass < 30; ++pass) {
    // 1: base currents at the present tail currents and vbc estimates.
    std::array<double, 3> h{}, ibk{}, ratio{};
    for (int k = 0; k < 3; ++k) {
      h[k] = std::max(b.tail[k] / 2.0, 1e-15);
      ibk[k] = at[k]->base_current(h[k], b.vbc[k], model[k]->vaf).ib;
      ratio[k] = h[k] / (h[k] + ibk[k]);
    }
    // 2: supply currents and the ladder nodes.
    b.ia = ratio[1] * b.tail[1] - 2.0 * ibk[2];
    b.ib = ratio[0] * b.tail[0] + 2.0 * ibk[1];
    ladder(b);
    const double old[3] = {b.tail[0], b.tail[1], b.tail[2]};
    // 3: pair 1, tail driven from the control input.
    {
      const devices::TailPair tp{at_a_, c_.a, at_a_, c_.a, x,    p[10], ve1, re1,
                                 n2_,   b.vbc[0], 0.0, p[9], false};
      const auto s = devices::solve_tail_pair(tp, junctions_.tails[0], 60);
      b.tail[0] = std::max(s.ic_tail, 0.0);
      b.drop[0] = n2_ - s.v_common;
      b.half[0] = std::max(b.tail[0] / 2.0, 1e-15);
    }
    // 4: pair-1 collector nodes; their mean drives pair 2.
    const double i = ibk[1] + ratio[0] * b.tail[0] / 2.0;
    const double base2 = ((b.second - ra * i) + (b.second - rb * i)) / 2.0;
    // 5: pair 2, tail driven from the bias input.
    {
      const devices::TailPair tp{at_a_, c_.a, at_a_, c_.a, vb2,   rb2, ve2, re2,
                                 base2, b.vbc[1], 0.0, p[13], false};
      const auto s = devices::solve_tail_pair(tp, junctions_.tails[1], 60);
      b.tail[1] = std::max(s.ic_tail, 0.0);
      b.drop[1] = base2 - s.v_common;
      b.half[1] = std::max(b.tail[1] / 2.0, 1e-15);
    }
    // 6: pair-2 collector nodes; their mean drives the output pair.
    const double j = ratio[1] * b.tail[1] / 2.0 - ibk[2];
    const double base3 = ((b.supply - sa * j) + (b.supply - sb * j)) / 2.0;
    // 7: output pair (PNP), tail hanging from V+.
    {
      const devices::TailPair tp{at_b_,  c_.b,     at_b_, c_.b, vplus - n1_, 0.0, vplus, p[21],
                                 base3,  b.vbc[2], p[22], 0.0,  true};
      const auto s = devices::solve_tail_pair(tp, junctions_.tails[2], 60);
      b.tail[2] = std::max(s.ic_tail, 0.0);
      b.id = s.ib_tail;
    }
    // 8: base-collector estimates, each at one side of its pair.
    b.vbc[0] = n2_ - (b.second - rb * i);
    b.vbc[1] = (b.second - rb * i) - (b.supply - sa * j);
    b.vbc[2] = h[2] * p[24] * ratio[2] - (b.supply - sb * j);
    // 9: relative change of the tail currents.
    const double change = (std::abs(b.tail[0] - old[0]) + std::abs(b.tail[1] - old[1]) +
                           std::abs(b.tail[2] - old[2])) /
                          (b.tail[0] + b.tail[1] + b.tail[2] + 1e-15);
    if (change <= 1e-12) {
      converged = true;
      break;
    }
    // A pass that is not a number fails the solve: the results before it stand.
    if (std::isnan(change)) {
      b = before;
      junctions_ = before_j;
      break;
    }
  }
  if (!converged) unconverged::count(unconverged::VCA_BIAS);
  // Small-signal values of each pair transistor at half its tail current.
  for (int k = 0; k < 3; ++k) {
    const auto& m = *at[k];
    const double vaf = model[k]->vaf;
    const double hi = std::max(b.tail[k] / 2.0, 1e-30);
    Small& s = b.small[k];
    s.ib = m.base_current(hi, b.vbc[k], vaf).ib;
    s.ratio = hi / (hi + s.ib);
    s.swing = hi * m.base_slope(hi, b.vbc[k], vaf).dib_dic;
    s.early = 1.0 / (1.0 - b.vbc[k] / vaf);
    s.vt = m.vt;
    const double q = s.early * (hi * s.early / m.ikf + 1.0);
    s.thermal = m.vt / (1.0 - s.early * hi / (m.ikf * maths::sqrt(4.0 * hi * q / m.ikf + 1.0)));
  }
  b.ia = b.small[1].ratio * b.tail[1] - 2.0 * b.small[2].ib;
  b.ib = b.small[0].ratio * b.tail[0] + 2.0 * b.small[1].ib;
  b.ic = 2.0 * b.small[0].ib;
  ladder(b);
  b.tail_copy = {b.tail[0], b.tail[1]};
  const Small& o = b.small[2];
  return {o.swing, o.early, o.thermal, o.ratio};
}

std::pair<double, double> Vca::rest_nodes(const Bias& b) const noexcept {
  const auto& p = c_.p;
  const double t = p[30] + p[31] + p[32];
  const double n1 = (p[32] * b.ib + (p[31] + p[32]) * b.ia + p[35] - t * b.id -
                     p[33] * (b.id - b.ia - b.ib - b.ic)) /
                    (p[33] / p[28] + t / p[28] + 1.0);
  const double n2 = p[33] * (b.id + n1 / p[28] - b.ia - b.ib - b.ic);
  return {n1, n2};
}

VcaDrive Vca::assemble(const Bias& b) const noexcept {
  VcaDrive r;
  auto& d = r.d;
  d[0] = b.tail[0];
  d[1] = b.tail[1];
  d[2] = b.tail[2];
  d[3] = b.supply;
  d[4] = n2_;
  for (int k = 0; k < 3; ++k) {
    const Small& s = b.small[k];
    d[5 + 5 * k] = s.ratio;
    d[6 + 5 * k] = s.ib;
    d[7 + 5 * k] = s.swing;
    d[8 + 5 * k] = s.thermal;
    d[9 + 5 * k] = s.vt;
  }
  return r;
}

VcaDrive Vca::drive() const noexcept { return assemble(bias_); }

std::array<double, DriveTable::ENTRIES> Vca::entries() const noexcept {
  std::array<double, DriveTable::ENTRIES> e{};
  const VcaDrive d = assemble(bias_);
  std::copy(d.d.begin(), d.d.end(), e.begin());
  e[20] = bias_.id;
  e[21] = bias_.ia;
  e[22] = bias_.ib;
  e[23] = bias_.ic;
  return e;
}

void Vca::settle(double x) noexcept {
  const auto& p = c_.p;
  const double s = p[28] + p[30] + p[31] + p[32] + p[33];
  n1_ = p[28] * p[35] / s;
  n2_ = p[33] * p[35] / s;
  for (int i = 0; i < 60; ++i) {
    solve_bias(x);
    std::tie(n1_, n2_) = rest_nodes(bias_);
  }
  solve_bias(x);
  in_ref_ = n2_;
  const VcaDrive d = drive();
  c_in_ = p[2] * d.d[6];
  for (int i = 0; i < 8; ++i) {
    const PathResult r = path(d, false, 0.0, c_in_, c2_ + tone_, c_out_, 0.0);
    c2_ = r.pair2_node;
    c_out_ = r.out_node;
  }
  counter_ = 0;
  last_x_ = x;
  last_vbias_ = p[18];
  last_r17_ = p[17];
  prev_ = bias_;
  next_ = bias_;
}

// The signal path for drive record `dr`. With `no_input` the pair-1 base is
// driven directly by `source` (no divider); otherwise by the input `v_in`
// through the coupling capacitor at `c_in` and the input divider. `e` is the
// pair-2 output node's capacitor voltage plus the A-440 tone, `c_out` the
// output coupling capacitor's voltage. The three pair warm starts are kept.
PathResult Vca::path(const VcaDrive& dr, bool no_input, double v_in, double c_in, double e,
                     double c_out, double source) noexcept {
  const auto& p = c_.p;
  const auto& d = dr.d;
  const PathConsts& k = pc_;
  const double rb_a = c_.a.rb, re_a = c_.a.re, rb_b = c_.b.rb, re_b = c_.b.re, vaf_b = c_.b.vaf;
  const double tol = fast_ ? 1e-9 : 1e-15;
  // 1: input source.
  double rs, vs;
  if (no_input) {
    rs = 0.0;
    vs = source;
  } else {
    rs = k.rs;
    vs = k.div * (v_in - c_in - (d[4] - in_ref_)) - d[6] * rs;
  }
  // 2: pair 1.
  const double m =
      devices::degenerated_warm_to(pairs_[0], vs, 2.0 * rb_a * d[7] + d[7] * rs + re_a * d[0], 2.0 * d[8], tol).t;
  const double i1 = d[5] * d[0] * (1.0 - m) / 2.0, i2 = d[5] * d[0] * (1.0 + m) / 2.0;
  // 3, 4: trim 1 and pair 2.
  const double ra = k.ra, rb = k.rb;
  const double t = devices::degenerated_warm_to(pairs_[1], ra * i1 - rb * i2 - (rb - ra) * d[11],
                                                (ra + rb) * d[12] + 2.0 * rb_a * d[12] + re_a * d[1],
                                                2.0 * d[13], tol)
                       .t;
  // 5: trim 2 and node values.
  const double sa = k.sa, sb = k.sb;
  const double u_r = k.u_r;
  const double e1 = (e * sa + p[19] * (d[3] - sa * d[10] * d[1] * (t + 1.0) / 2.0)) / k.node_r;
  const double v = u_r * d[16] + e1;
  const double w1 = d[10] * d[1] * (1.0 - t) / 2.0;
  const double w = d[3] - sb * (w1 - d[16]);
  const double r3 = (sb + u_r) * d[17] + 2.0 * rb_b * d[17] + (p[22] + re_b) * d[2];
  const double xx = (u_r - sb) * d[16] + sb * w1 + e1 - d[3];
  const double f1 = c_out / k.load;
  const double q = d[2] / 2.0;
  const double y = d[15] * q;
  const double g = k.g;
  const double z = p[23] * d[15];
  // 6: output pair, with the Early effect of both output transistors.
  auto ea = [&](double l) noexcept { return 1.0 / (1.0 - (z * q * (1.0 - l) - v) / vaf_b); };
  auto eb = [&](double l) noexcept { return 1.0 / (1.0 - ((f1 + y * (l + 1.0)) / g - w) / vaf_b); };
  double l;
  last_warm_ = fast_ && prev_fast_ && !no_input;
  if (last_warm_) {
    l = l_;
    for (int step = 0; step < 2; ++step) {
      const double a = ea(l), b = eb(l);
      const auto s = devices::degenerated_warm_to(pairs_[2], xx + d[19] * maths::log(a / b), r3, 2.0 * d[18], tol);
      const double dv = d[19] * (-z * q * a / vaf_b - y / g * b / vaf_b);
      const double st = (l - s.t) / (1.0 - s.slope * dv);
      l -= st;
      if (!(std::abs(st) >= 0.001)) break;
    }
  } else {
    double lg = maths::log((1.0 / (1.0 - (z * q - v) / vaf_b)) /
                           (1.0 / (1.0 - (p[24] * d[15] * q - w) / vaf_b)));
    for (int pass = 0; pass < 3; ++pass) {
      l = devices::degenerated_warm_to(pairs_[2], xx + d[19] * lg, r3, 2.0 * d[18], tol).t;
      lg = maths::log(ea(l) / eb(l));
    }
    l = devices::degenerated_warm_to(pairs_[2], xx + d[19] * lg, r3, 2.0 * d[18], tol).t;
  }
  // 7: results.
  PathResult r;
  r.out_node = (f1 + y * (l + 1.0)) / g;
  r.pair2_node = e1 + u_r * (d[16] - d[17] * l);
  r.base_current = d[6] + d[7] * m;
  r.input_node = vs + rs * (d[6] - (d[6] + d[7] * m));
  r.pair2_diff = ra * (i1 + d[11] - d[12] * t) - rb * (i2 + d[11] + d[12] * t);
  r.pair2_node_diff = r.pair2_node - (d[3] - sb * (w1 - (d[16] + d[17] * l)));
  r.tanh = l;
  return r;
}

std::pair<double, double> Vca::signal(const VcaDrive& dr, double v_in) noexcept {
  const auto& p = c_.p;
  const auto& d = dr.d;
  const PathResult r = path(dr, false, v_in, c_in_, c2_ + tone_, c_out_, 0.0);
  // A pass that is not a number leaves the capacitors as they were.
  if (!std::isfinite(r.out_node) || !std::isfinite(r.pair2_node) || !std::isfinite(r.base_current)) {
    return {0.0, c_out_};
  }
  const PathConsts& k = pc_;
  c_in_ = ((1.0 - k.k1) * c_in_ + k.dt_tau1 * (v_in - (d[4] - in_ref_) + p[2] * r.base_current)) / (1.0 + k.k1);
  c2_ = ((1.0 - k.k2) * c2_ + k.dt_tau2 * (r.pair2_node - k.gp * c2_ - tone_)) / (1.0 + k.k2);
  const double out = p[27] * (r.out_node - c_out_) / k.load;
  c_out_ = ((1.0 - k.k3) * c_out_ + k.dt_tau3 * r.out_node) / (1.0 + k.k3);
  l_ = r.tanh;
  prev_fast_ = fast_;
  return {out, c_out_};
}

// ---------------------------------------------------------------------------
// Signal sides in lanes: the warm output-pair form of `path` and `signal` for
// up to four VCAs in the four lanes of one vector. Every lane does exactly the
// scalar operations in the same order (the build has -ffp-contract=off), each
// pair solve judges every lane by the scalar rule (its own tolerance, the
// iteration cap, NaN ends a lane), a lane that has ended keeps its values
// while the others go on, and the table or library tanh away from a lane's
// anchor is the scalar PairWarm::tanh itself. So each VCA gets the bits its
// own `signal` would give.
//
// The 4-lane values never cross a call boundary outside this file's two
// flattened entry points, so the AVX argument-passing note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using Lanes = double __attribute__((vector_size(32)));
using Mask = long long __attribute__((vector_size(32)));
constexpr std::size_t WIDTH = 4;

#define ZT41_LANE_INLINE inline __attribute__((always_inline))

ZT41_LANE_INLINE Lanes splat(double x) noexcept { return Lanes{x, x, x, x}; }
ZT41_LANE_INLINE Lanes magnitude(Lanes x) noexcept { return (Lanes)((Mask)x & ~(Mask)splat(-0.0)); }
ZT41_LANE_INLINE Lanes choose(Mask m, Lanes a, Lanes b) noexcept { return (Lanes)((m & (Mask)a) | (~m & (Mask)b)); }
ZT41_LANE_INLINE bool any(Mask m) noexcept { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// Four PairWarm records, packed.
struct WarmLanes {
  Lanes x, anchor, anchor_tanh;
};

// PairWarm::tanh on the lanes in `live`: the series step near the anchor in
// lanes, the exact value (which moves the anchor) through the scalar code.
ZT41_LANE_INLINE Lanes tanh_lanes(WarmLanes& p, Lanes u, Mask live) noexcept {
  const Lanes d = u - p.anchor;
  const Lanes d2 = d * d;
  const Lanes td = d * (1.0 - d2 * (1.0 / 3.0 - d2 * (2.0 / 15.0 - 17.0 / 315.0 * d2)));
  Lanes t = (td + p.anchor_tanh) / (1.0 + td * p.anchor_tanh);
  const Mask near = magnitude(d) < 0.01;
  for (std::size_t l = 0; l < WIDTH; ++l) {
    if (!live[l] || near[l]) continue;
    devices::PairWarm w{p.x[l], p.anchor[l], p.anchor_tanh[l]};
    t[l] = w.tanh(u[l]);
    p.anchor[l] = w.anchor;
    p.anchor_tanh[l] = w.anchor_tanh;
  }
  return t;
}

struct PairLanes {
  Lanes t, slope;
};

// devices::degenerated_warm_to on the lanes in `live` (the others keep their
// warm state; their results are not read).
ZT41_LANE_INLINE PairLanes degenerated_lanes(WarmLanes& p, Lanes v, Lanes r, Lanes w, double tol,
                                             Mask live) noexcept {
  Lanes x = p.x;
  const Lanes linear = v / (r / w + 1.0);
  for (std::size_t l = 0; l < WIDTH; ++l)
    if (!std::isfinite(x[l])) x[l] = linear[l];
  const Lanes eps = tol * (magnitude(v) + 1.0);
  Lanes t = splat(0.0), step = splat(0.0);
  Mask run = live;
  for (int i = 0; i < 7 && any(run); ++i) {
    const Lanes tn = tanh_lanes(p, x / w, run);
    const Lanes s = (x + r * tn - v) / (r * (1.0 - tn * tn) / w + 1.0);
    t = choose(run, tn, t);
    step = choose(run, s, step);
    x = choose(run, x - s, x);
    run &= magnitude(s) > eps;
  }
  const Mask missed = live & (magnitude(step) > eps);
  for (std::size_t l = 0; l < WIDTH; ++l)
    if (missed[l]) unconverged::count(unconverged::DEGENERATED_PAIR);
  p.x = choose(live, x, p.x);
  const Mask small = magnitude(step) <= (magnitude(v) + 1.0) * 1e-12;
  const Lanes first_order = t - (1.0 - t * t) * step / w;
  const Lanes exact = tanh_lanes(p, x / w, live & ~small);
  t = choose(small, first_order, exact);
  const Lanes g = (1.0 - t * t) / w;
  return {t, g / (r * g + 1.0)};
}

} // namespace

// The lane body; `vcas` share the signal path's constants (checked by the
// caller) and are on the warm output-pair form. Lanes past n repeat lane 0.
struct Vca::LaneBody {
  ZT41_LANE_INLINE static void run(Vca* const* vcas, const VcaDrive* const* drives, const double* inputs,
                                   double* out, std::size_t n) noexcept {
    const Vca& z = *vcas[0];
    const auto& p = z.c_.p;
    const PathConsts& k = z.pc_;
    const double rb_a = z.c_.a.rb, re_a = z.c_.a.re, rb_b = z.c_.b.rb, re_b = z.c_.b.re, vaf_b = z.c_.b.vaf;
    const double tol = 1e-9;
    Lanes d[20];
    Lanes v_in, c_in, c2, c_out, in_ref, tone, l_prev;
    WarmLanes pairs[3];
    Mask all{};
    for (std::size_t l = 0; l < WIDTH; ++l) {
      const std::size_t s = l < n ? l : 0;
      const Vca& q = *vcas[s];
      all[l] = l < n ? -1 : 0;
      for (std::size_t i = 0; i < 20; ++i) d[i][l] = drives[s]->d[i];
      v_in[l] = inputs[s];
      c_in[l] = q.c_in_;
      c2[l] = q.c2_;
      c_out[l] = q.c_out_;
      in_ref[l] = q.in_ref_;
      tone[l] = q.tone_;
      l_prev[l] = q.l_;
      for (std::size_t j = 0; j < 3; ++j) {
        pairs[j].x[l] = q.pairs_[j].x;
        pairs[j].anchor[l] = q.pairs_[j].anchor;
        pairs[j].anchor_tanh[l] = q.pairs_[j].anchor_tanh;
      }
    }
    // path(): 1, the input source; 2, pair 1.
    const Lanes e = c2 + tone;
    const double rs = k.rs;
    const Lanes vs = k.div * (v_in - c_in - (d[4] - in_ref)) - d[6] * rs;
    const Lanes m =
        degenerated_lanes(pairs[0], vs, 2.0 * rb_a * d[7] + d[7] * rs + re_a * d[0], 2.0 * d[8], tol, all).t;
    const Lanes i1 = d[5] * d[0] * (1.0 - m) / 2.0, i2 = d[5] * d[0] * (1.0 + m) / 2.0;
    // 3, 4: trim 1 and pair 2.
    const double ra = k.ra, rb = k.rb;
    const Lanes t = degenerated_lanes(pairs[1], ra * i1 - rb * i2 - (rb - ra) * d[11],
                                      (ra + rb) * d[12] + 2.0 * rb_a * d[12] + re_a * d[1], 2.0 * d[13], tol, all)
                        .t;
    // 5: trim 2 and node values.
    const double sa = k.sa, sb = k.sb, u_r = k.u_r;
    const Lanes e1 = (e * sa + p[19] * (d[3] - sa * d[10] * d[1] * (t + 1.0) / 2.0)) / k.node_r;
    const Lanes v = u_r * d[16] + e1;
    const Lanes w1 = d[10] * d[1] * (1.0 - t) / 2.0;
    const Lanes w = d[3] - sb * (w1 - d[16]);
    const Lanes r3 = (sb + u_r) * d[17] + 2.0 * rb_b * d[17] + (p[22] + re_b) * d[2];
    const Lanes xx = (u_r - sb) * d[16] + sb * w1 + e1 - d[3];
    const Lanes f1 = c_out / k.load;
    const Lanes q = d[2] / 2.0;
    const Lanes y = d[15] * q;
    const double g = k.g;
    const Lanes z15 = p[23] * d[15];
    // 6: the output pair, warm form.
    Lanes l = l_prev;
    Mask run = all;
    for (int step = 0; step < 2 && any(run); ++step) {
      const Lanes a = 1.0 / (1.0 - (z15 * q * (1.0 - l) - v) / vaf_b);
      const Lanes b = 1.0 / (1.0 - ((f1 + y * (l + 1.0)) / g - w) / vaf_b);
      const Lanes ab = a / b;
      Lanes lg = splat(0.0);
      for (std::size_t j = 0; j < WIDTH; ++j)
        if (run[j]) lg[j] = maths::log(ab[j]);
      const PairLanes s = degenerated_lanes(pairs[2], xx + d[19] * lg, r3, 2.0 * d[18], tol, run);
      const Lanes dv = d[19] * (-z15 * q * a / vaf_b - y / g * b / vaf_b);
      const Lanes st = (l - s.t) / (1.0 - s.slope * dv);
      l = choose(run, l - st, l);
      run &= magnitude(st) >= 0.001;
    }
    // 7: results, then signal()'s capacitor updates.
    const Lanes out_node = (f1 + y * (l + 1.0)) / g;
    const Lanes pair2_node = e1 + u_r * (d[16] - d[17] * l);
    const Lanes base = d[6] + d[7] * m;
    const Lanes c_in_next =
        ((1.0 - k.k1) * c_in + k.dt_tau1 * (v_in - (d[4] - in_ref) + p[2] * base)) / (1.0 + k.k1);
    const Lanes c2_next = ((1.0 - k.k2) * c2 + k.dt_tau2 * (pair2_node - k.gp * c2 - tone)) / (1.0 + k.k2);
    const Lanes o = p[27] * (out_node - c_out) / k.load;
    const Lanes c_out_next = ((1.0 - k.k3) * c_out + k.dt_tau3 * out_node) / (1.0 + k.k3);
    for (std::size_t j = 0; j < n; ++j) {
      Vca& a = *vcas[j];
      for (std::size_t i = 0; i < 3; ++i) {
        a.pairs_[i].x = pairs[i].x[j];
        a.pairs_[i].anchor = pairs[i].anchor[j];
        a.pairs_[i].anchor_tanh = pairs[i].anchor_tanh[j];
      }
      a.last_warm_ = true;
      // A pass that is not a number leaves the capacitors as they were.
      if (!std::isfinite(out_node[j]) || !std::isfinite(pair2_node[j]) || !std::isfinite(base[j])) {
        out[j] = 0.0;
        continue;
      }
      a.c_in_ = c_in_next[j];
      a.c2_ = c2_next[j];
      a.c_out_ = c_out_next[j];
      a.l_ = l[j];
      a.prev_fast_ = a.fast_;
      out[j] = o[j];
    }
  }
};

namespace {

__attribute__((target("avx2"), flatten)) void signal_lanes_avx2(Vca* const* v, const VcaDrive* const* d,
                                                                const double* in, double* out,
                                                                std::size_t n) noexcept {
  Vca::LaneBody::run(v, d, in, out, n);
}

__attribute__((flatten)) void signal_lanes_portable(Vca* const* v, const VcaDrive* const* d, const double* in,
                                                    double* out, std::size_t n) noexcept {
  Vca::LaneBody::run(v, d, in, out, n);
}

} // namespace
#undef ZT41_LANE_INLINE

bool Vca::joins_lanes_with(const Vca& first) const noexcept {
  if (!fast_ || !prev_fast_) return false;
  if (this == &first) return true;
  const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  static_assert(sizeof(PathConsts) % sizeof(double) == 0);
  using Words = std::array<double, sizeof(PathConsts) / sizeof(double)>;
  const Words a = std::bit_cast<Words>(pc_), b = std::bit_cast<Words>(first.pc_);
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  for (const std::size_t i : {2, 19, 22, 23, 27})
    if (!same(c_.p[i], first.c_.p[i])) return false;
  return same(c_.a.rb, first.c_.a.rb) && same(c_.a.re, first.c_.a.re) && same(c_.b.rb, first.c_.b.rb) &&
         same(c_.b.re, first.c_.b.re) && same(c_.b.vaf, first.c_.b.vaf);
}

void Vca::signal_lanes(Vca* const* vcas, const VcaDrive* const* drives, const double* inputs, double* out,
                       std::size_t n) noexcept {
  const bool avx2 = vcf::lanes_use_avx2();
  for (std::size_t base = 0; base < n; base += MAX_LANES) {
    const std::size_t m = std::min(MAX_LANES, n - base);
    std::array<Vca*, MAX_LANES> group{};
    std::array<const VcaDrive*, MAX_LANES> group_drive{};
    std::array<double, MAX_LANES> group_in{}, group_out{};
    std::array<std::size_t, MAX_LANES> at{};
    std::size_t count = 0;
    for (std::size_t j = base; j < base + m; ++j) {
      if (count == 0 ? vcas[j]->joins_lanes_with(*vcas[j]) : vcas[j]->joins_lanes_with(*group[0])) {
        group[count] = vcas[j];
        group_drive[count] = drives[j];
        group_in[count] = inputs[j];
        at[count++] = j;
      } else {
        out[j] = vcas[j]->signal(*drives[j], inputs[j]).first;
      }
    }
    if (count == 1) out[at[0]] = group[0]->signal(*group_drive[0], group_in[0]).first;
    if (count < 2) continue;
    if (avx2) signal_lanes_avx2(group.data(), group_drive.data(), group_in.data(), group_out.data(), count);
    else signal_lanes_portable(group.data(), group_drive.data(), group_in.data(), group_out.data(), count);
    for (std::size_t c = 0; c < count; ++c) out[at[c]] = group_out[c];
  }
}

void Vca::interpolate(Bias& out, const Bias& prev, const Bias& next, double h) noexcept {
  static_assert(sizeof(Bias) == BIAS_WORDS * sizeof(double));
  using Words = std::array<double, BIAS_WORDS>;
  const Words a = std::bit_cast<Words>(prev), b = std::bit_cast<Words>(next);
  Words o;
  for (std::size_t i = 0; i < BIAS_WORDS; ++i) o[i] = a[i] + h * (b[i] - a[i]);
  out = std::bit_cast<Bias>(o);
}

void Vca::fast_bias(double x) noexcept {
  const auto& p = c_.p;
  Bias& b = bias_;
  const double ra = p[3] + p[4] * (1.0 - p[5]), rb = p[3] + p[4] * p[5];
  // Pair-1 tail: its collector sits at the pair's common node, which follows
  // the tail current by the pair's log law around the last full solve.
  {
    const double h1 = std::max(b.tail[0] / 2.0, 1e-15);
    const double vcs = n2_ - (b.drop[0] + b.small[0].vt * maths::log(h1 / b.half[0]));
    const devices::JunctionNetwork net{x, p[10], vcs, p[9], p[36], p[12], p[11]};
    const auto s = devices::solve_junctions_limited(at_a_, c_.a, false, junctions_.refine[0], net, 60);
    b.tail[0] = std::max(s.ic, 0.0);
    const double scale = b.tail_copy[0] > 1e-12 ? b.tail[0] / b.tail_copy[0] : 1.0;
    b.small[0].ib *= scale;
    b.small[0].swing *= scale;
    b.ib = b.small[0].ratio * b.tail[0] + 2.0 * b.small[1].ib;
    b.ic = 2.0 * b.small[0].ib;
    ladder(b);
  }
  // Pair-2 tail, from the bias-input divider.
  {
    const double i = b.small[1].ib + b.small[0].ratio * b.tail[0] / 2.0;
    const double base2 = ((b.second - ra * i) + (b.second - rb * i)) / 2.0;
    const double h2 = std::max(b.tail[1] / 2.0, 1e-15);
    const double vcs = base2 - (b.drop[1] + b.small[1].vt * maths::log(h2 / b.half[1]));
    const double rb2 = p[14] * p[17] / (p[14] + p[17]), vb2 = p[14] * p[18] / (p[14] + p[17]);
    const devices::JunctionNetwork net{vb2, rb2, vcs, p[13], p[36], p[16], p[15]};
    const auto s = devices::solve_junctions_limited(at_a_, c_.a, false, junctions_.refine[1], net, 60);
    b.tail[1] = std::max(s.ic, 0.0);
    const double scale = b.tail_copy[1] > 1e-12 ? b.tail[1] / b.tail_copy[1] : 1.0;
    b.small[1].ib *= scale;
    b.small[1].swing *= scale;
    b.ia = b.small[1].ratio * b.tail[1] - 2.0 * b.small[2].ib;
    b.ib = b.small[0].ratio * b.tail[0] + 2.0 * b.small[1].ib;
    ladder(b);
  }
}

void Vca::bias_node_step(double ia, double ib, double ic, double id) noexcept {
  const auto& p = c_.p;
  const double t = p[30] + p[31] + p[32];
  const double cp = (p[32] * (ia + ib) + p[31] * ia + p[35]) / t;
  const double cr = cp - ia - ib;
  const double k1 = dt_ / p[29], k2 = dt_ / p[34];
  const double a11 = 1.0 + k1 * (1.0 / p[28] + 1.0 / t), a12 = k1 / t;
  const double a21 = k2 / t, a22 = 1.0 + k2 * (1.0 / t + 1.0 / p[33]);
  const double b1 = n1_ + k1 * (cp - id), b2 = n2_ + k2 * (cr - ic);
  const double det = a11 * a22 - a12 * a21;
  n1_ = (b1 * a22 - a12 * b2) / det;
  n2_ = (a11 * b2 - a21 * b1) / det;
}

VcaDrive Vca::control(double x) noexcept {
  if (potato_ && table_) return table_drive(x);
  const auto& p = c_.p;
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(interval_, 1));
  // A NaN last input (after construction failed to settle, or after the
  // table path) always forces a solve: the 2 mV test alone is false for NaN.
  const bool forced = std::isnan(last_x_) || std::abs(x - last_x_) > 0.002 ||
                      std::abs(p[18] - last_vbias_) > 0.002 || interval_ < 2 || p[17] != last_r17_;
  const std::uint64_t o = counter_ % n;
  VcaDrive d;
  if (forced || o == 0) {
    const Bias saved = bias_;
    const Junctions saved_j = junctions_;
    solve_bias(x);
    ++bias_solves_;
    if (forced) {
      prev_ = bias_;
      next_ = bias_;
      d = assemble(bias_);
    } else {
      prev_ = next_;
      next_ = bias_;
      bias_ = saved;
      junctions_ = saved_j;
    }
    last_x_ = x;
    last_vbias_ = p[18];
    last_r17_ = p[17];
  }
  ++counter_;
  if (!forced) {
    const double h = static_cast<double>(o + 1) / static_cast<double>(n);
    const std::array<double, 3> live = bias_.tail;
    interpolate(bias_, prev_, next_, h);
    bias_.tail[0] = live[0];
    bias_.tail[1] = live[1];
    fast_bias(x);
    d = assemble(bias_);
  }
  bias_node_step(bias_.ia, bias_.ib, bias_.ic, bias_.id);
  return d;
}

} // namespace zt41::vca
