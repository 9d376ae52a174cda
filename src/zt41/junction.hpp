#pragma once
// Stand-alone junction solvers for the hand-written circuits (filter,
// contours, VCA): each is specialised to one shape of equation, warm-started
// from the caller's last solution, bounded by an iteration cap, and never
// fails: at the cap it returns its last iterate and counts the miss in its
// unconverged::COUNTS slot. Units: volts, amperes, ohms.
#include <cmath>
#include <limits>

#include "zt41/devices.hpp"
#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace zt41::devices {

// Warm start of one emitter-degenerated differential pair, owned by the
// caller and kept from sample to sample.
struct PairWarm {
  double x = std::numeric_limits<double>::quiet_NaN(); // last solution (non-finite: none yet)
  double anchor = 0.0;      // last argument at which tanh was evaluated exactly
  double anchor_tanh = 0.0; // tanh(anchor)

  // tanh(u). Within 0.01 of the anchor: a series step from the anchor by the
  // addition theorem (no transcendental call, anchor kept). Otherwise exact
  // (table exponential when ulp::FAST is set, library tanh when clear) and the
  // anchor moves to u.
  inline double tanh(double u) noexcept {
    const double d = u - anchor;
    if (std::fabs(d) < 0.01) {
      const double td = odd_series(d);
      return (td + anchor_tanh) / (1.0 + td * anchor_tanh);
    }
    double value;
    if (ulp::FAST) {
      const double a = std::fabs(u);
      double m;
      if (a < 0.02) m = odd_series(a);
      else if (a > 20.0) m = 1.0;
      else m = 1.0 - 2.0 / (ulp::exp(2.0 * a) + 1.0);
      value = std::copysign(m, u);
    } else {
      value = maths::tanh(u);
    }
    anchor = u;
    anchor_tanh = value;
    return value;
  }

  // tanh(d) by its odd series to d^7, for |d| < 0.02.
  static inline double odd_series(double d) noexcept {
    const double d2 = d * d;
    return d * (1.0 - d2 * (1.0 / 3.0 - d2 * (2.0 / 15.0 - 17.0 / 315.0 * d2)));
  }
};

// Junction voltage and the current through it.
struct JunctionSolution {
  double v;
  double i;
};

// Ideal diode law is * (exp(min(v / nvt, 80)) - 1).
struct IdealDiode {
  double is;  // A
  double nvt; // V
  inline LawPoint operator()(double v) const noexcept {
    const double e = ulp::exp(std::min(v / nvt, EXP_CAP));
    return {is * (e - 1.0), is * e / nvt};
  }
};

// Emitter current (bf + 1) * Ib(vbe) of a transistor's base-emitter law.
struct EmitterLaw {
  BaseLaw base;
  double bf;
  inline LawPoint operator()(double vbe) const noexcept {
    const LawPoint p = base(vbe);
    return {(bf + 1.0) * p.i, (bf + 1.0) * p.di_dv};
  }
};

// Junction voltage v with v + r * i(v) = v_total, where law(v) returns
// LawPoint{i, di/dv}; a Newton iteration safeguarded by bisection on the
// bracket between 0 and v_total, starting from start. At 200 iterations it
// counts a miss (slot SERIES_JUNCTION) and keeps the last iterate.
template <class Law>
JunctionSolution series_junction_from(double v_total, double r, const Law& law, double start) noexcept {
  if (!(r > 0.0)) return {v_total, law(v_total).i};
  double lo = std::min(v_total, 0.0);
  double hi = std::max(v_total, 0.0);
  double v = start;
  if (!(v >= lo)) v = lo; // also a NaN start
  if (!(v <= hi)) v = hi;
  double dx_old = hi - lo;
  bool done = false;
  for (int it = 0; it < 200; ++it) {
    const LawPoint p = law(v);
    const double f = v + r * p.i - v_total;
    if (f == 0.0) {
      done = true;
      break;
    }
    const double df = 1.0 + r * p.di_dv;
    double vn = v - f / df;
    if (f > 0.0) hi = v;
    else lo = v;
    // Bisect when Newton leaves the bracket or does not halve the step.
    if (!(vn >= lo && vn <= hi) || std::fabs(2.0 * f) > std::fabs(dx_old * df)) vn = 0.5 * (lo + hi);
    dx_old = v - vn;
    v = vn;
    if (std::fabs(dx_old) < 1e-13 || hi - lo < 1e-13) {
      done = true;
      break;
    }
  }
  if (!done) unconverged::count(unconverged::SERIES_JUNCTION);
  return {v, law(v).i};
}

// Result of degenerated_warm_to.
struct PairSolution {
  double t;           // tanh(x / w)
  double slope;       // dt/dv = g / (1 + r * g), g = (1 - t^2) / w
  double one_plus_rg; // 1 + r * g
  double rg;          // r * g
};

// Solves x + r * tanh(x / w) = v for an emitter-degenerated differential
// pair, warm-started from pair.x (from the linear solution when that is not
// finite); at most 7 Newton steps to the tolerance tol * (|v| + 1), a miss in
// slot DEGENERATED_PAIR when the last step still exceeds it. w > 0.
inline PairSolution degenerated_warm_to(PairWarm& pair, double v, double r, double w, double tol) noexcept {
  double x = pair.x;
  if (!std::isfinite(x)) x = v / (r / w + 1.0);
  const double eps = tol * (std::fabs(v) + 1.0);
  double t = 0.0;
  double step = 0.0;
  for (int i = 0; i < 7; ++i) {
    t = pair.tanh(x / w);
    step = (x + r * t - v) / (r * (1.0 - t * t) / w + 1.0);
    x -= step;
    if (!(std::fabs(step) > eps)) break;
  }
  if (std::fabs(step) > eps) unconverged::count(unconverged::DEGENERATED_PAIR);
  pair.x = x;
  if (std::fabs(step) <= (std::fabs(v) + 1.0) * 1e-12) t = t - (1.0 - t * t) * step / w; // first-order update
  else t = pair.tanh(x / w);
  const double g = (1.0 - t * t) / w;
  return {t, g / (r * g + 1.0), r * g + 1.0, r * g};
}

// Junction voltages of one transistor, read as the start and written with
// the result.
struct JunctionState {
  double vbe;
  double vbc;
};

// The fixed external network of solve_junctions_limited: base fed from
// vb_src through rb_src, collector from vc_src through rc_src, emitter to a
// node tied to v_ref through r_ref and to 0 V through r_gnd.
struct JunctionNetwork {
  double vb_src;
  double rb_src;
  double vc_src;
  double rc_src;
  double v_ref;
  double r_ref;
  double r_gnd;
};

struct LimitedSolution {
  double vbe;
  double vbc;
  double ic; // NPN convention
  double ib; // NPN convention
};

// One transistor with its series resistances in the network: damped 2-D
// Newton (forward-difference Jacobian), steps limited to +2 vt and -0.2 V per
// iteration. At cap iterations (or a singular or non-finite step, state kept)
// it counts a miss in slot JUNCTIONS.
LimitedSolution solve_junctions_limited(const BjtAt& at, const Bjt& model, bool pnp, JunctionState& state,
                                        const JunctionNetwork& network, unsigned cap) noexcept;

// A current-source (tail) transistor feeding the common emitter node of a
// matched, balanced differential pair; one pair transistor is modelled.
struct TailPair {
  const BjtAt& tail_at;
  const Bjt& tail;
  const BjtAt& pair_at;
  const Bjt& pair;
  double tail_base_v;      // V
  double tail_base_r;      // ohm
  double tail_emitter_v;   // V
  double tail_emitter_r;   // ohm
  double pair_base_v;      // V
  double pair_vbc;         // V, fixed base-collector voltage of the pair transistor
  double pair_emitter_r;   // ohm
  double tail_collector_r; // ohm
  bool pnp;
};

struct TailState {
  double vbe_tail;
  double vbc_tail;
  double vbe_pair;
};

struct TailSolution {
  double vbe_tail;
  double vbc_tail;
  double vbe_pair;
  double ic_tail;  // NPN convention
  double ib_tail;  // NPN convention
  double v_common; // common emitter node of the pair, V
};

// Damped 3-D Newton with an analytic Jacobian, step limiting and a halving
// line search. A singular system ends the solve at once; it and reaching cap
// iterations count a miss in slot JUNCTIONS. state is read as the start and
// written with the result.
TailSolution solve_tail_pair(const TailPair& p, TailState& state, unsigned cap) noexcept;

} // namespace zt41::devices
