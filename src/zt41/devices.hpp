#pragma once
// Semiconductor device laws: bipolar transistors (forward leakage, forward
// high injection and forward Early effect), junction diodes and the square-law
// JFET. Temperatures in degrees Celsius, voltages in volts, currents in
// amperes, resistances in ohms. Every exponential goes through ulp::exp (the
// per-thread fast switch); logarithms, powers and expm1 use the maths door.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zt41/maths.hpp"
#include "zt41/ulp.hpp"

namespace zt41::devices {

// Boltzmann constant over electron charge, V/K.
inline constexpr double K_OVER_Q = 8.617333262e-5;
// Celsius to kelvin offset.
inline constexpr double KELVIN = 273.15;
// Exponent arguments are capped here so that currents stay finite.
inline constexpr double EXP_CAP = 80.0;

// Currents and their derivatives of one transistor (NPN convention; the
// caller applies the polarity). Derivatives in siemens.
struct Currents {
  double dic_dvbe;
  double dic_dvbc;
  double dib_dvbe;
  double dib_dvbc;
  double ic;
  double ib;
  bool operator==(const Currents&) const = default;
};

// A junction current and its slope di/dv.
struct LawPoint {
  double i;
  double di_dv;
};

// Base current that accompanies a collector current.
struct BaseCurrent {
  double ib;       // with base-emitter leakage
  double ib_ideal; // forward current over bf alone
};

// Slopes of the base current with respect to the collector current.
struct BaseSlope {
  double dib_dic;
  double dif_dic;
  double one; // always 1
  double inv_bf;
};

// Base-emitter junction law alone: base current as a function of vbe.
struct BaseLaw {
  double vt;
  double is_over_bf;
  double ise;
  double ne;

  inline LawPoint operator()(double vbe) const noexcept {
    const double e1 = ulp::exp(std::min(vbe / vt, EXP_CAP));
    const double e2 = ulp::exp(std::min(vbe / (vt * ne), EXP_CAP));
    return {is_over_bf * (e1 - 1.0) + ise * (e2 - 1.0),
            is_over_bf * e1 / vt + ise * e2 / (vt * ne)};
  }
};

// Model at one temperature.
struct BjtAt {
  double vt;  // thermal voltage, V
  double is;  // saturation current at temperature, A
  double bf;  // forward gain at temperature
  double ise; // leakage saturation current at temperature, A
  double ne;  // leakage emission coefficient
  double ikf; // forward knee current, A (+infinity: none)
  double br;  // reverse gain at temperature

  bool operator==(const BjtAt&) const = default;

  // Collector and base currents at (vbe, vbc) with Early voltage vaf
  // (+infinity: none), with their partial derivatives.
  inline Currents currents_d(double vbe, double vbc, double vaf) const noexcept;

  // Base current for collector current ic (floored at 1e-30 A) at vbc.
  BaseCurrent base_current(double ic, double vbc, double vaf) const noexcept;

  // dIb/dIc and dIf/dIc at collector current ic (floored at 1e-30 A).
  BaseSlope base_slope(double ic, double vbc, double vaf) const noexcept;

  // The base-emitter junction law of this transistor.
  BaseLaw base_law() const noexcept { return {vt, is / bf, ise, ne}; }
};

// Bipolar transistor parameter record (21 values, this order).
struct Bjt {
  double is;   // saturation current, A
  double bf;   // forward gain
  double ise;  // base-emitter leakage saturation current, A
  double ne;   // leakage emission coefficient
  double vaf;  // forward Early voltage, V (+infinity: none)
  double ikf;  // forward knee current, A (+infinity: none)
  double br;   // reverse gain
  double rb;   // base resistance, ohm
  double re;   // emitter resistance, ohm
  double rc;   // collector resistance, ohm
  double cje;  // base-emitter depletion capacitance, F
  double vje;  // its potential, V
  double mje;  // its grading
  double cjc;  // base-collector depletion capacitance, F
  double vjc;  // its potential, V
  double mjc;  // its grading
  double tf;   // forward transit time, s
  double xti;  // saturation-current temperature exponent
  double xtb;  // gain temperature exponent
  double eg;   // band gap, eV
  double tnom; // nominal temperature, degrees C

  // Field-wise (the memo caches key on it).
  bool operator==(const Bjt&) const = default;

  // The model at temperature t (degrees C).
  BjtAt at(double t) const noexcept;
};

// Saturation current and emission voltage of a diode at one temperature.
struct DiodeAt {
  double is;  // A
  double nvt; // n * thermal voltage, V
  bool operator==(const DiodeAt&) const = default;
};

// Junction diode parameter record.
struct Diode {
  double is;  // saturation current at 25 degrees C, A
  double n;   // emission coefficient
  double rs;  // series resistance, ohm (applied by the calling circuit)
  double eg;  // band gap, eV
  double xti; // saturation-current temperature exponent

  bool operator==(const Diode&) const = default;

  // Saturation current and n * vt at temperature t (degrees C).
  DiodeAt at(double t) const noexcept;
};

namespace detail {
// e^a - 1 and e^a for a capped exponent argument a; expm1 near zero keeps
// the small-signal currents exact (0 at a = 0).
struct ExpPair {
  double e;
  double em1;
};
inline ExpPair exp_pair(double a) noexcept {
  const double e = ulp::exp(a);
  const double em1 = std::fabs(a) < 0.5 ? maths::expm1(a) : e - 1.0;
  return {e, em1};
}
} // namespace detail

inline Currents BjtAt::currents_d(double vbe, double vbc, double vaf) const noexcept {
  const auto f = detail::exp_pair(std::min(vbe / vt, EXP_CAP));
  const auto r = detail::exp_pair(std::min(vbc / vt, EXP_CAP));
  const auto l = detail::exp_pair(std::min(vbe / (vt * ne), EXP_CAP));
  const double i_f = is * f.em1;
  const double i_r = is * r.em1;
  const double leak = ise * l.em1;
  const double d = maths::sqrt(std::max(1.0 + 4.0 * i_f / ikf, 0.0));
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  const double qb = q1 * (1.0 + d) / 2.0;
  const double gf = is * f.e / vt;
  const double gr = is * r.e / vt;
  const double dqb_dvbe = d > 0.0 ? q1 * gf / (ikf * d) : 0.0;
  const double qb2 = qb * qb;
  Currents c;
  c.ic = (i_f - i_r) / qb - i_r / br;
  c.ib = i_f / bf + leak + i_r / br;
  c.dic_dvbe = gf / qb - (i_f - i_r) * dqb_dvbe / qb2;
  c.dic_dvbc = -gr / qb - (i_f - i_r) * (q1 * q1 / vaf * (1.0 + d) / 2.0) / qb2 - gr / br;
  c.dib_dvbe = gf / bf + ise * l.e / (vt * ne);
  c.dib_dvbc = gr / br;
  return c;
}

} // namespace zt41::devices

namespace zt41::mna {

// JFET operating point at the internal drain and source.
struct JfetOp {
  double id;  // drain current, A
  double gm;  // dId/dvgs, S
  double gds; // dId/dvds, S
};

// JFET parameter record. rd and rs are separate resistor elements of the
// netlist; the law below applies at the internal terminals.
struct Jfet {
  double vto;    // threshold, V
  double beta;   // A/V^2
  double lambda; // channel-length modulation, 1/V
  double rd;     // ohm
  double rs;     // ohm
  double cgs;    // F
  double cgd;    // F
  double pb;     // gate junction potential, V
  double fc;     // forward depletion coefficient
  double is;     // gate junction saturation current, A
  double n;      // gate junction emission coefficient

  bool operator==(const Jfet&) const = default;

  // Square law with channel-length modulation. Contract: vds >= 0 (the caller
  // swaps drain and source otherwise).
  inline JfetOp forward(double vgs, double vds) const noexcept {
    const double vov = vgs - vto;
    if (!(vov > 0.0)) return {0.0, 0.0, 0.0};
    const double k = 1.0 + lambda * vds;
    if (vds >= vov) {
      const double sq = beta * vov * vov;
      return {sq * k, 2.0 * beta * vov * k, lambda * sq};
    }
    const double lin = vds * (2.0 * vov - vds);
    return {beta * lin * k, 2.0 * beta * vds * k,
            beta * (2.0 * vov - 2.0 * vds) * k + lambda * beta * lin};
  }
};

} // namespace zt41::mna
