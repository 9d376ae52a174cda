// Element evaluation, the Newton iteration and transient steps. Everything in
// this file runs on the per-sample path and allocates nothing.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "zt41/maths.hpp"
#include "zt41/mna.hpp"
#include "zt41/ulp.hpp"

namespace zt41::mna {

namespace {
// Conductance (S) kept across every junction so that a reverse-biased or
// floating part of the circuit still has a nonsingular Jacobian.
constexpr double GMIN = 1e-12;
// Conductance (S) from every solved node to 0 V.
constexpr double LEAK = 1e-12;
} // namespace

// Keeps a Newton update from overflowing the junction exponential: above vcrit, a change of more
// than 2·vt is compressed logarithmically. With vt = 0.025, vcrit = 0.6, vold = 0.6 and vnew = 5,
// a is 177 and the result is about 0.729 V.
double limit_junction(double vnew, double vold, double vt, double vcrit) noexcept {
  if (vnew > vcrit && std::fabs(vnew - vold) > 2.0 * vt) {
    if (vold > 0.0) {
      const double a = 1.0 + (vnew - vold) / vt;
      // The test above leaves a either above 3 or below -1. The negative case is a large fall that
      // still ends above vcrit, where the logarithm is undefined, so vcrit is returned.
      return a > 0.0 ? vold + vt * maths::log(a) : vcrit;
    }
    return vt * maths::log(vnew / vt);
  }
  // Small changes and values at or below vcrit come back bit for bit, which matters because load
  // detects limiting by comparing for equality.
  return vnew;
}

// Bounds the change of a gate voltage by region: well above threshold, just above it, or off.
// Crossing between regions is stopped near vto, so the next iteration is evaluated close to the
// bend in the characteristic.
double limit_fet(double vnew, double vold, double vto) noexcept {
  // The allowed step grows with distance from threshold: vto = -2 and vold = 3 give hi = 12, so a
  // rise ends at 15 at most.
  const double hi = std::fabs(2.0 * (vold - vto)) + 2.0;
  const double lo = hi / 2.0 + 2.0;
  const double vtox = vto + 3.5;
  const double d = vnew - vold;
  if (vold >= vto) {
    if (vold >= vtox) {
      if (d <= 0.0) {
        if (vnew >= vtox) {
          if (-d > lo) vnew = vold - lo;
        } else {
          // A falling device stops at vto + 2 before it may turn off. With vto = -2, a request for
          // -5 becomes 0, and the next iteration continues from the middle region.
          vnew = std::max(vnew, vto + 2.0);
        }
      } else if (d >= hi) {
        vnew = vold + hi;
      }
    } else if (d <= 0.0) {
      vnew = std::max(vnew, vto - 0.5);
    } else {
      vnew = std::min(vnew, vto + 4.0);
    }
  } else if (d <= 0.0) {
    if (-d > hi) vnew = vold - hi;
  } else if (vnew > vto + 0.5) {
    // An off device may enter conduction by half a volt at most; the next call then starts from
    // the on branch.
    vnew = vto + 0.5;
  } else if (d > lo) {
    vnew = vold + lo;
  }
  return vnew;
}

// Turns a charge and its capacitance into a current and its derivative by voltage for the theta
// method. theta = 1 needs no past current; theta = 0.5 gives 2·(q - q_prev)/dt - i_prev. theta and
// dt must be nonzero, and accept must use the same formula or the stored current drifts from the
// solved one.
std::pair<double, double> Circuit::companion(std::size_t e, double q, double cap,
                                             double dt) const noexcept {
  if (theta == 1.0) return {(q - q_prev[e]) / dt, cap / dt};
  const double ic = (q - q_prev[e]) / (dt * theta) - ((1.0 - theta) / theta) * i_prev[e];
  return {ic, cap / (dt * theta)};
}

// Assembles residual and Jacobian at the present v. Limited elements are evaluated at their
// limited voltage and extended along the tangent to the actual one, and the return value tells
// newton that this happened.
bool Circuit::load(std::uint64_t mode, double dt) noexcept {
  if (!pattern_built) build_patterns();
  // Tells accept whether linearised holds fresh expansions; a DC load does not write them.
  charges_linearised = mode == TRANSIENT;
  std::fill(jacobian.begin(), jacobian.end(), 0.0);
  std::fill(residual.begin(), residual.end(), 0.0);
  const std::size_t n = unknowns();
  // Unknown i is node held + i. The leak goes into both residual and diagonal so that they stay
  // consistent; in DC, a node reached only through capacitors has no other diagonal term.
  for (std::size_t i = 0; i < n; ++i) {
    residual[i] += LEAK * v[held + i];
    jacobian[i * n + i] += LEAK;
  }
  bool any_limited = false;
  const bool transient = mode == TRANSIENT;
  const std::size_t count = parts.size();
  for (std::size_t e = 0; e < count; ++e) {
    const Part& p = parts[e];
    switch (p.kind) {
    case Kind::Resistor: {
      const double g = conductance[e];
      stamp_at(e, 0, {g, -g, 0.0}, 2, g * (v[p.a] - v[p.b]));
      break;
    }
    case Kind::Junction: {
      const double vd = v[p.a] - v[p.b];
      // The reference is the previous iteration's limited voltage, not the previous node voltage,
      // so a large jump is worked off over several iterations.
      const double vl = limit_junction(vd, limited[e][0], p.nvt, vcrit[e]);
      limited[e][0] = vl;
      any_limited |= vl != vd;
      // The cap at 80 keeps the exponential finite whatever voltage arrives.
      const double ex = ulp::exp(std::min(vl / p.nvt, 80.0));
      double g = p.is * ex / p.nvt + GMIN;
      // The tangent at vl is extended to vd. Since g already contains GMIN, the GMIN terms add up
      // to exactly GMIN·vd.
      double current = vl * GMIN + p.is * (ex - 1.0) + (vd - vl) * g;
      if (transient) {
        double q = 0.0, cap = 0.0;
        if (p.depletion.cj0 != 0.0) {
          std::tie(q, cap) =
              p.depletion.charge_near(depletion_cache[e], depletion_consts[e], vl);
        }
        if (p.tt != 0.0) {
          q += p.is * p.tt * (ex - 1.0);
          cap += p.is * p.tt * ex / p.nvt;
        }
        // The expansion point is vl, where the charge was evaluated, not vd; accept extrapolates
        // from it.
        linearised[e] = {q, cap, vl};
        const auto [ic, gc] = companion(e, q, cap, dt);
        g += gc;
        current += ic + (vd - vl) * gc;
      }
      stamp_at(e, 0, {g, -g, 0.0}, 2, current);
      break;
    }
    case Kind::Capacitor:
    case Kind::DepletionCharge:
    case Kind::DiffusionCharge: {
      // Charges carry no current at DC, so these elements are open circuits there.
      if (!transient) break;
      const double vd = v[p.a] - v[p.b];
      double q, cap;
      if (p.kind == Kind::Capacitor) {
        q = p.capacitance * vd;
        cap = p.capacitance;
      } else if (p.kind == Kind::DepletionCharge) {
        std::tie(q, cap) = p.depletion.charge_near(depletion_cache[e], depletion_consts[e], vd);
      } else {
        std::tie(q, cap) = diffusion_charge(vd, p.is, p.nvt, p.tt);
      }
      linearised[e] = {q, cap, vd};
      const auto [ic, gc] = companion(e, q, cap, dt);
      stamp_at(e, 0, {gc, -gc, 0.0}, 2, ic);
      break;
    }
    case Kind::BjtCore: {
      // Multiplying by s lets a PNP use the NPN equations. Terminals a, b and c act as collector,
      // base and emitter.
      const double s = p.pnp ? -1.0 : 1.0;
      const double vbe = s * (v[p.b] - v[p.c]);
      const double vbc = s * (v[p.b] - v[p.a]);
      const double vt = p.bjt.vt;
      const double vbe_l = limit_junction(vbe, limited[e][0], vt, vcrit[e]);
      const double vbc_l = limit_junction(vbc, limited[e][1], vt, vcrit[e]);
      limited[e] = {vbe_l, vbc_l};
      any_limited |= (vbe_l != vbe) | (vbc_l != vbc);
      const devices::Currents cur = p.bjt.currents_d(vbe_l, vbc_l, p.vaf);
      const double dbe = vbe - vbe_l;
      const double dbc = vbc - vbc_l;
      const double ic = cur.ic + dbe * cur.dic_dvbe + dbc * cur.dic_dvbc - GMIN * vbc;
      const double ib = cur.ib + dbe * cur.dib_dvbe + dbc * cur.dib_dvbc + GMIN * (vbe + vbc);
      // Columns run base, emitter, collector. The polarity s appears once in the voltages and once
      // in the stamped current, so it cancels here.
      const std::array<double, 3> dc{cur.dic_dvbe + cur.dic_dvbc - GMIN, -cur.dic_dvbe,
                                     -(cur.dic_dvbc - GMIN)};
      const std::array<double, 3> db{cur.dib_dvbe + cur.dib_dvbc + 2.0 * GMIN,
                                     -(cur.dib_dvbe + GMIN), -(cur.dib_dvbc + GMIN)};
      stamp_at(e, 0, dc, 3, s * ic);
      stamp_at(e, 1, db, 3, s * ib);
      // The emitter row is the negated sum of the other two, so the three terminal currents add to
      // zero.
      stamp_at(e, 2, {-(dc[0] + db[0]), -(dc[1] + db[1]), -(dc[2] + db[2])}, 3, -s * (ic + ib));
      break;
    }
    case Kind::JfetCore: {
      const double vg = v[p.b];
      const double vd = v[p.a];
      const double vs = v[p.c];
      const double vgs = vg - vs;
      const double vgd = vg - vd;
      const double vgs_l = limit_fet(vgs, limited[e][0], p.jfet.vto);
      const double vgd_l = limit_fet(vgd, limited[e][1], p.jfet.vto);
      limited[e] = {vgs_l, vgd_l};
      any_limited |= (vgs_l != vgs) | (vgd_l != vgd);
      // The gate stays at its actual voltage and limiting is expressed as shifted source and drain
      // voltages, which is why the correction below has no gate term.
      const double vs_l = vg - vgs_l;
      const double vd_l = vg - vgd_l;
      double current;
      std::array<double, 3> d; // gate, drain, source
      if (vd_l >= vs_l) {
        const JfetOp op = p.jfet.forward(vgs_l, vd_l - vs_l);
        current = op.id;
        d = {op.gm, op.gds, -(op.gm + op.gds)};
      } else {
        // With the drain below the source the two swap roles, so forward still gets a nonnegative
        // channel voltage; the current and its derivatives change sign to match.
        const JfetOp op = p.jfet.forward(vgd_l, vs_l - vd_l);
        current = -op.id;
        d = {-op.gm, op.gm + op.gds, -op.gds};
      }
      current += d[1] * (vd - vd_l) + d[2] * (vs - vs_l);
      stamp_at(e, 0, d, 3, current);
      break;
    }
    }
  }
  return any_limited;
}

// Starts the limiter history from v. Capping matters: a junction starting at 5 V would otherwise
// match its own history, pass limit_junction unchanged and be evaluated at 5 V. JFET voltages are
// not capped.
void Circuit::seed_limits(bool cap_at_vcrit) noexcept {
  for (std::uint32_t e : nonlinear) {
    const Part& p = parts[e];
    const double crit = cap_at_vcrit ? vcrit[e] : std::numeric_limits<double>::infinity();
    switch (p.kind) {
    case Kind::Junction:
      limited[e] = {std::min(v[p.a] - v[p.b], crit), 0.0};
      break;
    case Kind::BjtCore: {
      const double s = p.pnp ? -1.0 : 1.0;
      limited[e] = {std::min(s * (v[p.b] - v[p.c]), crit), std::min(s * (v[p.b] - v[p.a]), crit)};
      break;
    }
    case Kind::JfetCore:
      limited[e] = {v[p.b] - v[p.c], v[p.b] - v[p.a]};
      break;
    default:
      break;
    }
  }
}

// Iterates from whatever v holds and leaves the result there. On failure v keeps the last iterate,
// so a caller that needs the old state must save it first, as step does.
std::expected<std::uint64_t, NoConvergence> Circuit::newton(std::uint64_t mode, std::uint64_t cap,
                                                            double dt) noexcept {
  seed_limits(true);
  ++solves;
  if (cap == 0) {
    last_iterations = 0;
    ++iteration_counts[7];
    return std::unexpected(NoConvergence{0, std::numeric_limits<double>::infinity()});
  }
  const std::size_t n = unknowns();
  for (std::uint64_t iteration = 1; iteration <= cap; ++iteration) {
    ++total_iterations;
    const bool was_limited = load(mode, dt);
    for (std::size_t i = 0; i < n; ++i) delta[i] = -residual[i];
    solve_lu(mode);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(delta[i]);
    // Stops before a nonfinite update reaches v.
    if (!finite) break;
    // A limited iteration can't count as converged, because its currents are tangent
    // extrapolations and not the device's own values.
    bool converged = !was_limited;
    for (std::size_t i = 0; i < n; ++i) {
      double& x = v[held + i];
      x += delta[i];
      converged &= std::fabs(delta[i]) <= abstol + reltol * std::fabs(x);
    }
    if (converged) {
      last_iterations = iteration;
      std::size_t bucket;
      // Counts 1 to 4 have their own buckets, then come 5-8, 9-16, 17-32 and above; 7 takes 5
      // iterations' neighbours in bucket 4. Failures also land in bucket 7.
      if (iteration <= 4) bucket = iteration - 1;
      else if (iteration <= 8) bucket = 4;
      else if (iteration <= 16) bucket = 5;
      else if (iteration <= 32) bucket = 6;
      else bucket = 7;
      ++iteration_counts[bucket];
      return iteration;
    }
  }
  last_iterations = cap;
  ++iteration_counts[7];
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = std::fabs(residual[i]);
    if (r > worst) worst = r; // NaN compares false and is skipped
  }
  return std::unexpected(NoConvergence{cap, worst});
}

// Advances one time step. On failure v is restored and neither charges nor step history have
// changed, so the caller can try again with another dt.
std::expected<std::uint64_t, NoConvergence> Circuit::step(double dt) noexcept {
  std::copy(v.begin(), v.end(), v_saved.begin());
  // Extrapolation needs three equally spaced solutions, hence both earlier steps must equal this
  // one.
  if (dt == dt_prev && dt == dt_prev2) {
    bool predict = true;
    if (predict_limit) {
      const double limit = *predict_limit;
      for (std::size_t j = held; j < nodes; ++j) {
        // This is the distance between prediction and present value. The negated comparison also
        // rejects NaN.
        const double move = std::fabs(v_prev2[j] + 2.0 * v[j] - 3.0 * v_prev[j]);
        if (!(move <= limit)) {
          predict = false;
          break;
        }
      }
    }
    if (predict) {
      // Quadratic extrapolation, used as a starting guess only: past values 1, 4, 9 predict 27 -
      // 12 + 1 = 16.
      for (std::size_t j = held; j < nodes; ++j) v[j] = 3.0 * v[j] - 3.0 * v_prev[j] + v_prev2[j];
    }
  }
  auto result = newton(TRANSIENT, max_iterations, dt);
  if (!result) {
    std::copy(v_saved.begin(), v_saved.end(), v.begin());
    return result;
  }
  // v_prev2 <- v_prev, v_prev <- the solution before this step; the old
  // v_prev2 buffer becomes the next scratch copy.
  std::swap(v_prev2, v_prev);
  std::swap(v_prev, v_saved);
  dt_prev2 = dt_prev;
  dt_prev = dt;
  accept(TRANSIENT, dt);
  return result;
}

// Commits the solved voltages as the charge history for the next step. After a transient solve,
// nonlinear charges come from the last load's tangent, matching the equations that were solved;
// otherwise they are evaluated afresh.
void Circuit::accept(std::uint64_t mode, double dt) noexcept {
  const bool linear_charges = mode == TRANSIENT && charges_linearised;
  for (std::uint32_t e : reactive) {
    const Part& p = parts[e];
    const double vd = v[p.a] - v[p.b];
    double q;
    if (p.kind == Kind::Capacitor) {
      q = p.capacitance * vd;
    } else if (linear_charges) {
      const auto& l = linearised[e];
      q = l[0] + l[1] * (vd - l[2]);
    } else {
      q = charge(v, e).first;
    }
    if (theta != 1.0) {
      // A DC point has no charge current, so it stores zero and never divides by its dt of 0.
      i_prev[e] = mode == TRANSIENT
                      ? (q - q_prev[e]) / (dt * theta) - ((1.0 - theta) / theta) * i_prev[e]
                      : 0.0;
    }
    // Written last, because the current above needs the previous charge.
    q_prev[e] = q;
  }
}

} // namespace zt41::mna
