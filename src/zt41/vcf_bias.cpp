// The ladder's DC operating point and its shared table.
#include <algorithm>

#include "zt41/vcf.hpp"

namespace zt41::vcf {

// At f = 0 this gives a exactly; an f outside 0..1 extrapolates, since nothing clamps it. Values 2
// and 4 at f = 0.25 blend to 2.5.
LadderBias blend(const LadderBias& a, const LadderBias& b, double f) noexcept {
  auto mix = [f](double x, double y) { return x + (y - x) * f; };
  LadderBias r;
  for (std::size_t k = 0; k < 4; ++k) {
    r.stage_current[k] = mix(a.stage_current[k], b.stage_current[k]);
    r.stage_degeneration[k] = mix(a.stage_degeneration[k], b.stage_degeneration[k]);
    r.stage_vt[k] = mix(a.stage_vt[k], b.stage_vt[k]);
    r.stage_cap[k] = mix(a.stage_cap[k], b.stage_cap[k]);
  }
  r.input_slope = mix(a.input_slope, b.input_slope);
  r.input_degeneration = mix(a.input_degeneration, b.input_degeneration);
  r.input_vt = mix(a.input_vt, b.input_vt);
  return r;
}

// The straight line takes over at half of vjc with the same value and slope as the power law,
// which would blow up as vbc nears vjc. With vjc = 0.75 V the switch is at 0.375 V.
double depletion_cbc(const devices::Bjt& bjt, double vbc) noexcept {
  if (vbc < 0.5 * bjt.vjc) return bjt.cjc * maths::pow(1.0 - vbc / bjt.vjc, -bjt.mjc);
  return bjt.cjc * maths::pow(0.5, -(1.0 + bjt.mjc)) * (1.0 - 0.5 * (1.0 + bjt.mjc) + bjt.mjc * vbc / bjt.vjc);
}

LadderDevice ladder_device(const devices::Bjt& bjt, double vbc, double t) noexcept {
  return {bjt.at(t), depletion_cbc(bjt, vbc)};
}

LadderBias VcfCircuit::bias_at(const LadderDevice& device, double control) const noexcept {
  const devices::BjtAt& at = device.at;
  const double vbc = ladder_vbc;
  const double vaf = bjt.vaf;
  // Collector current of a transistor carrying emitter current o: three
  // passes of o less the base current that accompanies the collector current.
  auto collector = [&](double o) {
    // The first guess takes the base current as o / (bf + 1); each later pass subtracts the
    // previous pass's base current from o.
    const double ib0 = at.base_current(o * at.bf / (at.bf + 1.0), vbc, vaf).ib;
    const double ib1 = at.base_current(o - ib0, vbc, vaf).ib;
    const double ib2 = at.base_current(o - ib1, vbc, vaf).ib;
    return std::max(o - ib2, 0.0);
  };
  LadderBias b;
  // NaN and non-positive control currents give the zero-current point.
  const double o = (control > 0.0 ? control : 0.0) / 2.0;
  b.stage_current[0] = 2.0 * collector(o);
  // Each stage's collector current is the emitter current of the next, so the stages must be
  // filled in ascending order.
  for (std::size_t k = 1; k < 4; ++k) b.stage_current[k] = 2.0 * collector(b.stage_current[k - 1] / 2.0);

  const double early = 1.0 / (1.0 - vbc / vaf);
  for (std::size_t k = 0; k < 4; ++k) {
    const double big = b.stage_current[k];
    // The floor keeps the logarithm below finite at zero current; big stays unfloored, so the
    // degeneration voltages still come out as 0.
    const double i = std::max(big / 2.0, 1e-30);
    const double s = at.base_slope(i, vbc, vaf).dib_dic;
    // s / (s + 1) is the base current's share of a small emitter current change, which refers rb
    // to the emitter.
    b.stage_degeneration[k] = big * (bjt.re + bjt.rb * s / (s + 1.0));
    const double ie = i * early;
    // With q = ie / ikf the root is 1 + 2q, so kappa = q / (1 + 2q) stays below 0.5 and Vt at most
    // doubles. At q = 1, kappa is 1/3 and Vt grows 1.5 times.
    const double kappa = ie / (at.ikf * maths::sqrt(1.0 + 4.0 * ie * (1.0 + ie / at.ikf) / at.ikf));
    b.stage_vt[k] = at.vt / (1.0 - kappa);
    const double vbe = at.vt * maths::log(i / at.is);
    const double cje = vbe < 0.5 * bjt.vje
                           ? bjt.cje * maths::pow(1.0 - vbe / bjt.vje, -bjt.mje)
                           : bjt.cje * maths::pow(0.5, -(1.0 + bjt.mje)) *
                                 (1.0 - 0.5 * (1.0 + bjt.mje) + bjt.mje * vbe / bjt.vje);
    b.stage_cap[k] = ladder_cap + (device.cbc + cje + i * bjt.tf * (1.0 - kappa) / at.vt) / 2.0;
    if (k == 0) {
      b.input_slope = big * s / 2.0;
      b.input_degeneration = 2.0 * bjt.rb * b.input_slope + bjt.re * (big + 2.0 * b.input_slope);
      b.input_vt = b.stage_vt[0];
    }
  }
  return b;
}

BiasTable build_bias_table(const VcfCircuit& circuit, double t) {
  // Shared by every voice: the full-precision exponential, whatever thread builds it.
  const ulp::FastScope exact(false);
  const LadderDevice device = ladder_device(circuit.bjt, circuit.ladder_vbc, t);
  const double lo = maths::log(1e-9);
  const double hi = maths::log(1e-2);
  BiasTable table(BIAS_ROWS);
  for (std::size_t k = 0; k < BIAS_ROWS; ++k) {
    // Neighbouring rows differ by a factor of about 1.016; the divisor must stay BIAS_ROWS - 1 for
    // the last row to land on 10 mA.
    const double c = maths::exp(lo + (hi - lo) * static_cast<double>(k) / 1023.0);
    table[k] = circuit.bias_at(device, c);
  }
  return table;
}

} // namespace zt41::vcf
