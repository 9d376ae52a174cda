// The filter's exponential converter and its shared table.
#include <bit>
#include <cmath>
#include <cstdint>

#include "zt41/unconverged.hpp"
#include "zt41/vcf.hpp"

namespace zt41::vcf {

shared::Shared<FilterExpo, ExpoTable>& EXPO_TABLES = *new shared::Shared<FilterExpo, ExpoTable>;

CoreCurrents core_law(const devices::BjtAt& at, double vaf, double vbe, double vbc) noexcept {
  const double i_f = at.is * maths::expm1(vbe / at.vt);
  const double i_r = at.is * maths::expm1(vbc / at.vt);
  const double qb = (1.0 / (1.0 - vbc / vaf)) * (1.0 + maths::sqrt(std::max(1.0 + 4.0 * i_f / at.ikf, 0.0))) / 2.0;
  return {(i_f - i_r) / qb - i_r / at.br,
          i_f / at.bf + at.ise * maths::expm1(vbe / (at.ne * at.vt)) + i_r / at.br};
}

namespace {

// Root of an increasing residual on [lo, hi]: secant steps, a bisection every
// third iteration or when the secant leaves the bracket. Returns the last
// candidate; 100 iterations count a miss.
template <class F>
double bracketed_secant(F&& f, double lo, double hi) noexcept {
  double f_lo = f(lo);
  double f_hi = f(hi);
  double x = lo;
  for (int k = 0;; ++k) {
    if (k == 100) {
      unconverged::count(unconverged::FILTER_EXPO);
      break;
    }
    x = lo - f_lo * (hi - lo) / (f_hi - f_lo);
    if (!(x > lo && x < hi) || k % 3 == 2) x = 0.5 * (lo + hi);
    const double fx = f(x);
    if (fx == 0.0) break;
    // A residual that is not a number fails the solve: the last candidate
    // that had one stands, and the miss is counted.
    if (std::isnan(fx)) {
      unconverged::count(unconverged::FILTER_EXPO);
      x = f_lo < -f_hi ? hi : lo;
      break;
    }
    if (fx < 0.0) {
      lo = x;
      f_lo = fx;
    } else {
      hi = x;
      f_hi = fx;
    }
    if (hi - lo < 1e-12) break;
  }
  return x;
}

} // namespace

FilterExpo::Q28 FilterExpo::q28(const devices::BjtAt& npn, const devices::BjtAt& ladder, double vbe, double vbc,
                                double m) const noexcept {
  const CoreCurrents c = core_law(npn, npn_model.vaf, vbe, vbc);
  // The input pair carries half the control current per transistor. A
  // saturated NPN's iterate can reverse its collector current; the pair then
  // carries nothing (a negative current has no logarithm below).
  const double g = c.ic > 0.0 ? c.ic / 2.0 : 0.0;
  const double ib_l = ladder.base_current(g, -0.9, ladder_model.vaf).ib;
  const double e = 1.0 / (1.0 + 0.9 / ladder_model.vaf);
  const double vbe_l = ladder.vt * maths::log1p(g * e * (1.0 + g * e / ladder.ikf) / ladder.is);
  // Each divider tap is loaded by two base currents.
  double tap = 0.0;
  double loaded = 0.0;
  double total = divider_foot;
  for (double r : divider) {
    tap += r;
    loaded += tap;
    total += r;
  }
  const double vd = divider_foot * (supply - 2.0 * ib_l * loaded) / total;
  const double vc = vd - input_base_res * ib_l -
                    (vbe_l + ladder_model.rb * ib_l + ladder_model.re * (g + ib_l)) - collector_res * c.ic;
  const double rb = npn_model.rb;
  const double re = npn_model.re;
  const double rc = npn_model.rc;
  return {vbe + re * (c.ic + c.ib) + rb * c.ib - m, rc * c.ic + vbe + re * (c.ic + c.ib) - vbc - vc, c.ic, c.ib,
          vc};
}

FilterExpo::Node FilterExpo::at_node(double v, double t) const noexcept {
  const devices::BjtAt pnp = pnp_model.at(t);
  const devices::BjtAt npn = npn_model.at(t);
  const devices::BjtAt ladder = ladder_model.at(t);
  const double v_th = supply * (1.0 - bias_trim);
  const double r_th = 10000.0 * bias_trim * (1.0 - bias_trim) + bias_res;

  struct Inner {
    double residual;
    Q28 npn;
    double ib_p;
  };
  auto inner = [&](double m) -> Inner {
    // NPN: 2-D Newton with forward differences and limited steps.
    double vbe = std::min(m - 0.02, 0.75);
    double vbc = -0.5;
    int it = 0;
    for (;; ++it) {
      if (it == 100) {
        unconverged::count(unconverged::FILTER_EXPO);
        break;
      }
      const Q28 q = q28(npn, ladder, vbe, vbc, m);
      const Q28 qe = q28(npn, ladder, vbe + 1e-7, vbc, m);
      const Q28 qc = q28(npn, ladder, vbe, vbc + 1e-7, m);
      const double a = (qe.r0 - q.r0) / 1e-7;
      const double b = (qc.r0 - q.r0) / 1e-7;
      const double c = (qe.r1 - q.r1) / 1e-7;
      const double d = (qc.r1 - q.r1) / 1e-7;
      const double det = a * d - b * c;
      // A singular or non-finite system ends the solve at the current point.
      if (!(det != 0.0) || !std::isfinite(det)) {
        unconverged::count(unconverged::FILTER_EXPO);
        break;
      }
      double dx = -(q.r0 * d - b * q.r1) / det;
      double dy = -(a * q.r1 - c * q.r0) / det;
      const double top = 2.0 * npn.vt;
      dx = dx > -0.2 ? (dx < top ? dx : top) : -0.2;
      dy = dy > -0.2 ? (dy < top ? dy : top) : -0.2;
      vbe += dx;
      vbc += dy;
      if (std::fabs(dx) < 1e-13 && std::fabs(dy) < 1e-13) break;
    }
    const Q28 q = q28(npn, ladder, vbe, vbc, m);
    // PNP: emitter current from the bias network, floored.
    const double x = std::max((v_th - m) / r_th - q.ib, 1e-15);
    const double vbc_p = negative_supply + pnp_collector_res * x - v;
    const double b = bracketed_secant(
        [&](double be) {
          const CoreCurrents p = core_law(pnp, pnp_model.vaf, be, vbc_p);
          return p.ic + p.ib - x;
        },
        -0.5, 1.2);
    const double ib_p = core_law(pnp, pnp_model.vaf, b, vbc_p).ib;
    return {m - (pnp_model.re * x + b + pnp_model.rb * ib_p) - v, q, ib_p};
  };

  const double m = bracketed_secant([&](double mm) { return inner(mm).residual; }, -1.5, 1.5);
  const Inner r = inner(m);
  return {r.npn.ic, v, m, r.npn.vc, r.ib_p};
}

ExpoTable ExpoTable::make(const FilterExpo& expo, double t, unsigned threads) {
  // Shared by every voice: the full-precision exponential, whatever thread builds it.
  const ulp::FastScope exact(false);
  ExpoTable table;
  table.expo = expo;
  table.temperature = t;
  // Every entry is its own solve from fixed starting points.
  shared::for_each_index(SIZE, threads, [&](std::size_t k) {
    const double v = static_cast<double>(k) * 0.001 - 0.8;
    const FilterExpo::Node n = expo.at_node(v, t);
    table.ln_current[k] = maths::log(n.control);
    table.node_current[k] = n.node_current;
  });
  return table;
}

namespace {

#include "zt41/vcf_expo_table.inc"

// The voice's converter at 25 degrees C: its table as make computes it in the
// default floating-point environment, written by tools/gen-filter-expo (the
// solve is half a second of CPU; the library's tests check the written
// values against it).
bool written(const FilterExpo& expo, double t) noexcept {
  return expo == FilterExpo{} && std::bit_cast<std::uint64_t>(t) == std::bit_cast<std::uint64_t>(25.0);
}

} // namespace

std::shared_ptr<const ExpoTable> ExpoTable::shared(const FilterExpo& expo, double t) {
  return EXPO_TABLES.get(expo, t, [](const FilterExpo& e, double temp) {
    if (!written(e, temp)) return make(e, temp);
    ExpoTable table;
    table.ln_current = WRITTEN_LN_CURRENT;
    table.node_current = WRITTEN_NODE_CURRENT;
    table.expo = e;
    table.temperature = temp;
    return table;
  });
}

} // namespace zt41::vcf
