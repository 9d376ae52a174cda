/*
 * Moves transistor and diode parameters to an operating temperature, then works back from a
 * collector current to the base current and its slopes. Bjt::at yields the BjtAt that base_current
 * and base_slope run on, and both take their forward current from forward_for, so value and slope
 * agree. BjtAt holds no Early voltage; callers pass it in.
 */
#include "zt41/devices.hpp"

namespace zt41::devices {

BjtAt Bjt::at(double t) const noexcept {
  const double kelvin = t + KELVIN;
  const double r = kelvin / (tnom + KELVIN);
  const double vt = K_OVER_Q * kelvin;
  const double ln_r = maths::log(r);
  const double g = xti * ln_r + eg * (r - 1.0) / vt;
  const double r_xtb = ulp::exp(xtb * ln_r);
  BjtAt m;
  m.vt = vt;
  m.is = is * ulp::exp(g);
  m.bf = bf * r_xtb;
  m.ise = ise * ulp::exp(g / ne) / r_xtb;
  m.ne = ne;
  m.ikf = ikf;
  m.br = br * r_xtb;
  return m;
}

namespace {
// Forward-law quantities shared by base_current and base_slope.
struct Forward {
  double c;  // collector current, floored
  double q1; // Early factor
  double qb; // base charge with the knee solved for c
  double i_f;
};

Forward forward_for(const BjtAt& m, double ic, double vbc, double vaf) noexcept {
  Forward f;
  // The floor keeps If positive, as the logarithm in leakage_for requires.
  f.c = std::max(ic, 1e-30);
  f.q1 = 1.0 / (1.0 - vbc / vaf);
  // Solves qb = q1 * (1 + sqrt(1 + 4 * If / ikf)) / 2 with If = c * qb. For q1 = 1, c = 1 mA and
  // ikf = 10 mA, qb is 1.1.
  f.qb = f.q1 * (1.0 + f.c * f.q1 / m.ikf);
  f.i_f = f.c * f.qb;
  return f;
}

// ise * (If / is)^(1/ne), the leakage that accompanies forward current If.
double leakage_for(const BjtAt& m, double i_f) noexcept {
  return m.ise * ulp::exp(maths::log(i_f / m.is) / m.ne);
}
} // namespace

BaseCurrent BjtAt::base_current(double ic, double vbc, double vaf) const noexcept {
  const Forward f = forward_for(*this, ic, vbc, vaf);
  const double ideal = f.i_f / bf;
  return {ideal + leakage_for(*this, f.i_f), ideal};
}

BaseSlope BjtAt::base_slope(double ic, double vbc, double vaf) const noexcept {
  const Forward f = forward_for(*this, ic, vbc, vaf);
  const double s = maths::sqrt(1.0 + 4.0 * f.i_f / ikf);
  // Implicit derivative of If = c * qb(If); with ikf infinite it reduces to qb.
  const double dif_dic = f.qb / (1.0 - f.c * f.q1 / (ikf * s));
  const double dib_dic = (1.0 / bf + leakage_for(*this, f.i_f) / (f.i_f * ne)) * dif_dic;
  return {dib_dic, dif_dic, 1.0, 1.0 / bf};
}

DiodeAt Diode::at(double t) const noexcept {
  const double kelvin = t + KELVIN;
  const double r = kelvin / 298.15;
  const double vt = K_OVER_Q * kelvin;
  const double is_t = is * maths::pow(r, xti / n) * ulp::exp((r - 1.0) * eg / (n * vt));
  return {is_t, n * vt};
}

} // namespace zt41::devices
