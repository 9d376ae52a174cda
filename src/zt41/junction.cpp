/*
 * Finds transistor operating points by damped Newton iteration: one solver takes a single
 * transistor in a resistor network, the other a tail transistor feeding a balanced pair. Both
 * start from the caller's state and write their result back, so a call with the same state begins
 * where the last one ended. An iteration forms residuals and a Jacobian, solves for a step,
 * shortens it through the shared limit helper and stops once the applied step is below 1e-12 V.
 * The tail solver also halves steps that make the residual worse.
 */
#include "zt41/junction.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zt41::devices {

namespace {

struct Terminal {
  double ic;
  double ib;
};

// Terminal currents without exponent cap, maths::expm1 throughout.
Terminal limited_currents(const BjtAt& at, double vaf, double vbe, double vbc) noexcept {
  const double i_f = at.is * maths::expm1(vbe / at.vt);
  const double i_r = at.is * maths::expm1(vbc / at.vt);
  // qb divides the transport current: with vbc = 0 and i_f = 2 * ikf the root is 3 and qb is 2,
  // halving that current; at small i_f qb is close to 1. The max keeps the root real.
  const double qb = (1.0 + maths::sqrt(std::max(1.0 + 4.0 * i_f / at.ikf, 0.0))) / (2.0 * (1.0 - vbc / vaf));
  return {(i_f - i_r) / qb - i_r / at.br, i_f / at.bf + at.ise * maths::expm1(vbe / (at.vt * at.ne)) + i_r / at.br};
}

// Common step factor: no step above +2 vt, none below -0.2 V.
void limit(double& c, double step, double vt) noexcept {
  if (step > 2.0 * vt) c = std::min(c, 2.0 * vt / step);
  if (step < -0.2) c = std::min(c, -0.2 / step);
}

} // namespace

LimitedSolution solve_junctions_limited(const BjtAt& at, const Bjt& model, bool pnp, JunctionState& state,
                                        const JunctionNetwork& net, unsigned cap) noexcept {
  const double s = pnp ? -1.0 : 1.0;
  const double g_node = 1.0 / net.r_ref + 1.0 / net.r_gnd;
  auto residual = [&](double vbe, double vbc) -> std::array<double, 2> {
    const Terminal c = limited_currents(at, model.vaf, vbe, vbc);
    const double ie = c.ic + c.ib;
    const double vb = net.vb_src - c.ib * net.rb_src - s * model.rb * c.ib;
    const double vc = net.vc_src - c.ic * net.rc_src - s * model.rc * c.ic;
    // The emitter node's voltage follows directly from the emitter current and the two resistors'
    // conductance, which leaves vbe and vbc as the only unknowns.
    const double ve = s * model.re * ie + (ie + net.v_ref / net.r_ref) / g_node;
    return {s * (vb - ve) - vbe, s * (vb - vc) - vbc};
  };
  constexpr double h = 1e-7;
  bool converged = false;
  for (unsigned it = 0; it < cap; ++it) {
    const auto f = residual(state.vbe, state.vbc);
    const auto fe = residual(state.vbe + h, state.vbc);
    const auto fc = residual(state.vbe, state.vbc + h);
    const double j00 = (fe[0] - f[0]) / h, j01 = (fc[0] - f[0]) / h;
    const double j10 = (fe[1] - f[1]) / h, j11 = (fc[1] - f[1]) / h;
    const double det = j00 * j11 - j01 * j10;
    // Cramer's rule for J * d = -f. A zero det gives an infinite or NaN step, which the check
    // below catches.
    const double dvbe = (-f[0] * j11 + f[1] * j01) / det;
    const double dvbc = (-f[1] * j00 + f[0] * j10) / det;
    if (!std::isfinite(dvbe) || !std::isfinite(dvbc)) break; // keep the last finite state
    double c = 1.0;
    limit(c, dvbe, at.vt);
    limit(c, dvbc, at.vt);
    state.vbe += c * dvbe;
    state.vbc += c * dvbc;
    if (std::fabs(c * dvbe) < 1e-12 && std::fabs(c * dvbc) < 1e-12) {
      converged = true;
      break;
    }
  }
  if (!converged) unconverged::count(unconverged::JUNCTIONS);
  // Evaluated anew because the last residual was taken before the final step.
  const Terminal t = limited_currents(at, model.vaf, state.vbe, state.vbc);
  return {state.vbe, state.vbc, t.ic, t.ib};
}

namespace {

// Residuals, Jacobian and currents of the tail-pair system at one point.
struct TailEval {
  std::array<double, 3> f;
  std::array<std::array<double, 3>, 3> j;
  double ic_tail;
  double ib_tail;
  double v_common;

  double worst() const noexcept {
    return std::max({std::fabs(f[0]), std::fabs(f[1]), std::fabs(f[2])});
  }
};

TailEval evaluate(const TailPair& p, const TailState& x) noexcept {
  const double s = p.pnp ? -1.0 : 1.0;
  const double rb = p.tail_base_r + p.tail.rb;
  const double re = p.tail_emitter_r + p.tail.re;
  const double rc = p.tail_collector_r + p.tail.rc;
  const double rp = p.pair_emitter_r + p.pair.re;
  const double rbp = p.pair.rb;
  const Currents t = p.tail_at.currents_d(x.vbe_tail, x.vbc_tail, p.tail.vaf);
  const Currents q = p.pair_at.currents_d(x.vbe_pair, p.pair_vbc, p.pair.vaf);
  const double ie_pair = q.ic + q.ib;
  const double v_common = p.pair_base_v - s * (rp * ie_pair + x.vbe_pair + q.ib * rbp);
  // d v_common / d vbe_pair
  const double dvc = -s * (rp * (q.dic_dvbe + q.dib_dvbe) + 1.0 + rbp * q.dib_dvbe);
  TailEval e;
  e.f[0] = s * (p.tail_base_v - p.tail_emitter_v) - rb * t.ib - re * (t.ib + t.ic) - x.vbe_tail;
  e.f[1] = rc * t.ic + s * (p.tail_base_v - v_common) - rb * t.ib - x.vbc_tail;
  // The factor 1000 expresses the current balance in mA, so that worst can weigh it against the
  // two voltage residuals; row 2 of j must carry the same factor. A tail current of 1 mA with 0.5
  // mA in each pair transistor gives 0.
  e.f[2] = (2.0 * ie_pair - t.ic) * 1000.0;
  e.j[0] = {-rb * t.dib_dvbe - re * (t.dib_dvbe + t.dic_dvbe) - 1.0,
            -rb * t.dib_dvbc - re * (t.dib_dvbc + t.dic_dvbc), 0.0};
  e.j[1] = {rc * t.dic_dvbe - rb * t.dib_dvbe, rc * t.dic_dvbc - rb * t.dib_dvbc - 1.0, -s * dvc};
  e.j[2] = {-1000.0 * t.dic_dvbe, -1000.0 * t.dic_dvbc, 2000.0 * (q.dic_dvbe + q.dib_dvbe)};
  e.ic_tail = t.ic;
  e.ib_tail = t.ib;
  e.v_common = v_common;
  return e;
}

// Solves a x = b by Gaussian elimination with partial pivoting. False on a
// zero or non-finite pivot or result.
bool solve3(std::array<std::array<double, 3>, 3> a, std::array<double, 3> b, std::array<double, 3>& x) noexcept {
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    if (a[pivot][col] == 0.0 || !std::isfinite(a[pivot][col])) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (int row = col + 1; row < 3; ++row) {
      const double m = a[row][col] / a[col][col];
      for (int k = col; k < 3; ++k) a[row][k] -= m * a[col][k];
      b[row] -= m * b[col];
    }
  }
  for (int row = 2; row >= 0; --row) {
    double acc = b[row];
    for (int k = row + 1; k < 3; ++k) acc -= a[row][k] * x[k];
    x[row] = acc / a[row][row];
    // Entries of x may already be written when this fails, so a caller must discard x on false.
    if (!std::isfinite(x[row])) return false;
  }
  return true;
}

} // namespace

TailSolution solve_tail_pair(const TailPair& p, TailState& state, unsigned cap) noexcept {
  TailEval e = evaluate(p, state);
  bool converged = false;
  for (unsigned it = 0; it < cap; ++it) {
    std::array<double, 3> d{};
    if (!solve3(e.j, {-e.f[0], -e.f[1], -e.f[2]}, d)) break;
    double c = 1.0;
    limit(c, d[0], p.tail_at.vt);
    limit(c, d[1], p.tail_at.vt);
    limit(c, d[2], p.pair_at.vt);
    for (double& step : d) step *= c;
    auto moved = [&] {
      return TailState{state.vbe_tail + d[0], state.vbc_tail + d[1], state.vbe_pair + d[2]};
    };
    TailState next = moved();
    TailEval en = evaluate(p, next);
    const double old_worst = e.worst();
    // Below 1e-9 rounding alone can make the residual look worse, so the step is taken as it is.
    // Above it, up to 8 halvings shrink the step to 1/256, and the last trial is accepted even if
    // still worse.
    if (old_worst >= 1e-9) {
      for (int halving = 0; halving < 8 && en.worst() > old_worst; ++halving) {
        for (double& step : d) step *= 0.5;
        next = moved();
        en = evaluate(p, next);
      }
    }
    state = next;
    e = en;
    if (std::fabs(d[0]) < 1e-12 && std::fabs(d[1]) < 1e-12 && std::fabs(d[2]) < 1e-12) {
      converged = true;
      break;
    }
  }
  if (!converged) unconverged::count(unconverged::JUNCTIONS);
  // e was evaluated at the final state, so its currents match the returned voltages without
  // another evaluation, even when cap is 0.
  return {state.vbe_tail, state.vbc_tail, state.vbe_pair, e.ic_tail, e.ib_tail, e.v_common};
}

} // namespace zt41::devices
