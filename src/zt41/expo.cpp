/*
 * Solves the converter's output current by iteration and tabulates its logarithm for fast
 * interpolation. The table constructor runs solve_current cold at each point, first to find the
 * input range and then to fill two rows that differ in collector voltage. lookup reads both rows
 * at one position and returns currents, or nothing when its keys or range do not fit, leaving the
 * caller to solve directly. The x given to lookup must be on the scale the constructor defines
 * through xf.
 */
#include "zt41/expo.hpp"

#include <bit>
#include <cmath>

#include "zt41/maths.hpp"
#include "zt41/shared.hpp"
#include "zt41/ulp.hpp"
#include "zt41/unconverged.hpp"

namespace zt41::expo {

namespace {

// The feedback resistor at temperature t (C).
inline double r_tc_at(const ExpoCircuit& c, double t) noexcept {
  return c.r_tc * (1.0 + c.tc * (t - 25.0));
}

inline double summing_node(const ExpoCircuit& c) noexcept {
  // Conductance-weighted mean of the two sources, less the bias current's drop. With g_aux = 0 it
  // reduces to v_offset + v_base - i_bias * r_node.
  return c.v_offset + (c.v_base / c.r_node + c.v_aux * c.g_aux - c.i_bias) / (1.0 / c.r_node + c.g_aux);
}

inline double scale_current(const ExpoCircuit& c, double v_node) noexcept {
  return c.with_scale ? (c.v_supply - v_node) / (c.r_scale + c.r_b) : 0.0;
}

inline bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace

ExpoState ExpoCircuit::solve_current(bool warm, double input, double collector, double temperature,
                                     double guess) const noexcept {
  const devices::BjtAt at = bjt.at(temperature);
  const double rtc = r_tc_at(*this, temperature);
  // Trim divider between v_base and the amplifier output.
  const double ru = trim * trim_pos + trim_hi;
  const double rl = trim_lo + trim * (1.0 - trim_pos);
  // Divider ratio and source resistance seen by the reference base. The default trim gives ru =
  // 1050 and rl = 83, so k is about 0.927 and rt about 77 ohm.
  const double k = ru / (ru + rl);
  const double rt = ru * rl / (ru + rl);

  const double i_ref = -v_ref / r_ref - i_bias;
  const double v_node = summing_node(*this);
  const double i_in = input + scale_current(*this, v_node) - i_bias;

  double ic = warm ? guess : i_ref;
  double v_ref_base = v_base;
  double v_out_base = v_base;
  ExpoState s{};
  s.i_ref = i_ref;
  s.v_node = v_node;
  bool met = false;
  for (int pass = 0; pass < 16; ++pass) {
    // The base-collector voltages use the base voltages of the previous pass, which is why both
    // start at v_base.
    const double ib_ref = at.base_current(i_ref, v_ref_base - v_ref, bjt.vaf).ib;
    const double ib_out = at.base_current(ic, v_out_base - collector, bjt.vaf).ib;
    const double i_total = i_ref + ib_ref + ic + ib_out;
    const double ib_tail = at.base_current(i_total, -3.3999999999999995, bjt.vaf).ib;
    v_out_base = v_base - r_base * ib_out;
    const double qo = v_out_base - bjt.rb * ib_out;
    const double v_emitter = (v_node * r_emitter / r_sum + v_supply + r_emitter * (ib_tail + i_total)) /
                             (r_emitter / r_sum + 1.0);
    const double v_amp = v_node - rtc * (i_in + (v_emitter - v_node) / r_sum);
    v_ref_base = v_base + k * (v_amp - v_base) - rt * ib_ref;
    const double qr = v_ref_base - bjt.rb * ib_ref;
    // Difference of the two internal base-emitter voltages in thermal voltages. The emitter node
    // is common to both transistors and cancels, so v_emitter acts only through v_amp.
    const double x = ((qo - bjt.re * (ic + ib_out)) - (qr - bjt.re * (i_ref + ib_ref))) / at.vt;
    const double next = (1.0 - (qo - collector) / bjt.vaf) * i_ref * ulp::exp(x) /
                        (1.0 - (qr - v_ref) / bjt.vaf);
    // ic is the new iterate while the other values were computed from the previous one; at
    // convergence the two agree within the tolerance.
    s = {next, ib_out, i_ref, ib_ref, v_node, v_amp, v_ref_base, v_out_base, v_emitter};
    if (std::fabs(next / ic - 1.0) < 1e-11) {
      met = true;
      break;
    }
    ic = next;
  }
  if (!met) unconverged::count(unconverged::EXPO_CURRENT);
  return s;
}

ConverterTable::ConverterTable(const ExpoCircuit& circuit, double t)
    : ln_ic(SIZE), ln_ic_low(SIZE), key_scale(circuit.r_scale), key_trim(circuit.trim_pos),
      temperature(t) {
  const double rtc = r_tc_at(circuit, t);
  const double v_node = summing_node(circuit);
  const double i_rest = scale_current(circuit, v_node) - circuit.i_bias;
  const double q = circuit.r_emitter / circuit.r_sum;
  // Amplifier offset due to the emitter node with no transistor current flowing. It makes x the
  // amplifier output that solve_current would find if i_total and ib_tail were zero.
  const double e = rtc / circuit.r_sum * ((circuit.v_supply + v_node * q) / (1.0 + q) - v_node);
  // Input voltage of zero input current; x gives the input current (xf - x)/rtc.
  const double xf = v_node - rtc * i_rest - e;
  auto ln_at = [&](double x, double collector) {
    return maths::log(circuit.solve_current(false, (xf - x) / rtc, collector, t, 0.0).ic);
  };

  const double ln_f = ln_at(xf, 0.0);
  // Probe at 10 uA of input current; with the one at xf it gives the slope of ln(ic) per volt.
  const double xh = xf - 1e-5 * rtc;
  const double slope = (ln_at(xh, 0.0) - ln_f) / (xh - xf);
  auto input_for = [&](double target) {
    const double ln_target = maths::log(target);
    const double x = xf + (ln_target - ln_f) / slope;
    // The bracket spans 2 in ln(ic) on each side of the straight-line estimate, a factor of about
    // 7.4 in current.
    double lo = x - std::fabs(2.0 / slope);
    double hi = x + std::fabs(2.0 / slope);
    for (int i = 0; i < 100; ++i) {
      const double mid = (lo + hi) / 2.0;
      const bool below = ln_at(mid, 0.0) < ln_target;
      // Holds for either sign of slope: on a falling curve, a midpoint whose current is too high
      // moves lo up.
      if ((slope > 0.0) == below) lo = mid;
      else hi = mid;
    }
    return (lo + hi) / 2.0;
  };
  const double xa = input_for(1e-11);
  const double xb = input_for(0.002);
  x0 = std::min(xa, xb);
  // 4096 entries make 4095 intervals. From 1e-11 A to 2 mA is about 19.1 in ln(ic), so one step is
  // roughly 0.5 % in current.
  dx = (std::max(xa, xb) - x0) / 4095.0;
  // Rows on every hardware thread: each row is its own solves, so the table
  // is the same whatever thread computes it.
  shared::for_each_index(SIZE, 0, [&](std::size_t i) {
    const double x = x0 + static_cast<double>(i) * dx;
    ln_ic[i] = ln_at(x, 0.0);
    ln_ic_low[i] = ln_at(x, -4.0);
  });
}

std::optional<std::pair<double, double>> ConverterTable::lookup(const ExpoCircuit& circuit,
                                                                double t, double x) const noexcept {
  // No other circuit field is compared, so the rest must equal the circuit the table was built
  // from.
  if (!same_bits(key_scale, circuit.r_scale) || !same_bits(key_trim, circuit.trim_pos) ||
      !same_bits(temperature, t)) {
    return std::nullopt;
  }
  const double c = (x - x0) / dx;
  // i then runs from 1 to 4092, which keeps i - 1 to i + 2 inside the rows.
  if (!(c >= 1.0 && c < 4093.0)) return std::nullopt; // also rejects NaN
  const auto i = static_cast<std::size_t>(c);
  const double f = c - static_cast<double>(i);
  auto interpolate = [&](const std::vector<double>& y) {
    const double ym = y[i - 1], y0 = y[i], y1 = y[i + 1], y2 = y[i + 2];
    // Catmull-Rom cubic: f = 0 gives y0, f = 1 gives y1, and slopes match across entries.
    const double ln = y0 + f / 2.0 * (y1 - ym + f * (2.0 * ym - 5.0 * y0 + 4.0 * y1 - y2 +
                                                     f * (y2 + 3.0 * (y0 - y1) - ym)));
    return ln > -ulp::LIMIT && ln < ulp::LIMIT ? ulp::table_exp(ln) : maths::exp(ln);
  };
  return std::pair{interpolate(ln_ic), interpolate(ln_ic_low)};
}

} // namespace zt41::expo
