/*
 * Works out the current that an oscillator's controls feed into its exponential converter, and
 * finds the trims that bring the simulated oscillator to its target pitches. Knob, range, key and
 * bus voltages become resistor and voltage pairs, the pairs become one input current, and the
 * pitch is measured by running the oscillator and timing its resets. A two-trim Newton search sets
 * scale and tuning at two keys first; secant searches for the trim bus and the range step then
 * build on that result. Measuring changes the oscillator it is given, so the searches write the
 * trims they settled on back into its circuit.
 */
#include "zt41/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "zt41/expo.hpp"
#include "zt41/maths.hpp"
#include "zt41/vco.hpp"

namespace zt41::tuning {

namespace {

// As a resistance, marks an unused input pair, which the current sum skips.
constexpr double INF = std::numeric_limits<double>::infinity();
// Tolerance of every tuning search, octaves.
constexpr double TOLERANCE = 2e-6;
// Periods of every tuning measurement.
constexpr unsigned PERIODS = 6;

// Seventeen significant digits identify a double exactly, and the longest such text, about 24
// characters, fits the buffer.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string describe(const OscTuning& t) {
  return "r_scale " + number(t.r_scale) + ", trim_pos " + number(t.trim_pos) + ", range_step " +
         number(t.range_step) + ", trim_bus " + number(t.trim_bus);
}

// Secant search for the root of err (octaves) from t_prev and t. Stops on the
// tolerance, on an error that did not change, or after 12 steps with the last
// step's result unmeasured. Errors: a non-finite error or step.
template <class Err>
std::expected<double, std::string> secant(Err&& err, double t_prev, double t, const char* what) {
  double e_prev = err(t_prev);
  if (!std::isfinite(e_prev)) {
    return std::unexpected(std::string("no frequency measured for the ") + what + " at " +
                           number(t_prev));
  }
  for (int step = 1;; ++step) {
    const double e = err(t);
    if (!std::isfinite(e)) {
      return std::unexpected(std::string("no frequency measured for the ") + what + " at " +
                             number(t) + " (last good value " + number(t_prev) + ")");
    }
    // Equal errors must end the search here, since the next line divides by their difference.
    if (e == e_prev || std::fabs(e) < TOLERANCE) return t;
    // Follows the line through the last two points to zero: errors 0.03 at 0 and 0.01 at 0.02 give
    // 0.02 + 0.02 * 0.01 / 0.02 = 0.03.
    const double t_next = t - (t - t_prev) * e / (e - e_prev);
    if (!std::isfinite(t_next)) {
      return std::unexpected(std::string("the ") + what + " search diverged from " + number(t));
    }
    t_prev = t;
    e_prev = e;
    t = t_next;
    if (step == 12) return t;
  }
}

} // namespace

double Drive::node_voltage(const expo::ExpoCircuit& c) const noexcept {
  // Solves the current balance of the node, with r_node to v_base, g_aux to v_aux and i_bias drawn
  // out. Without an auxiliary branch it reduces to v_offset + v_base - i_bias * r_node.
  return c.v_offset + (c.v_base / c.r_node + v_aux * g_aux - c.i_bias) / (1.0 / c.r_node + g_aux);
}

double Drive::input_current(const expo::ExpoCircuit& c) const noexcept {
  const double x = node_voltage(c);
  double sum = 0.0;
  for (const auto& [r, v] : pairs) {
    if (r != INF) sum += (v - x) / r;
  }
  return sum;
}

void Drive::apply(expo::ExpoCircuit& c) const noexcept {
  c.v_aux = v_aux;
  c.g_aux = g_aux;
  c.with_scale = with_scale;
}

Drive osc_drive_with(const OscIdentity& id, const OscTuning& tuning, const Buses& buses,
                     Range range, double keyboard_volts) noexcept {
  // FREQUENCY pot: a 10 kohm track split at the wiper, 5.1 kohm end stop.
  const double k = std::clamp(id.knob, 0.0, 1.0);
  // The divider is replaced by one voltage behind one resistance. At knob 0.5, a is 7600 and b is
  // 2500, giving about 7.52 V behind 1881 ohms; turning the knob from 0 to 1 lowers the voltage
  // from 10 V to about 5.05 V.
  const double a = (1.0 - k) * 5000.0 + 5100.0;
  const double b = k * 5000.0;
  const double wiper_r = a * b / (a + b);
  const double wiper_v = 10.0 * a / (a + b);

  Drive d;
  d.pairs = {{{150000.0, buses.pitch},
              {560000.0, tuning.trim_bus},
              {51100.0, keyboard_volts},
              {51100.0, buses.modulation},
              {50500.0, buses.bias},
              {15000.0, -5.0 - tuning.range_step * octaves_below(range)},
              {INF, 0.0},
              {INF, 0.0}}};
  if (id.index == 1) {
    const double f = 1.0 / (wiper_r + 220000.0);
    // Two branches merge into one: the knob through 220 kohm and a fixed -10 V branch. The voltage
    // is their average weighted by conductance, about -4.90 V with the knob at 0.5.
    d.g_aux = f + 1.0989010989010989e-05;
    d.v_aux = (wiper_v * f - 0.00010989010989010989) / d.g_aux;
  } else if (id.index == 2) {
    const double rk = id.osc3_control ? 51000.0 : 11590.90909090909;
    const double knob_v =
        7.5059869235577725 -
        15000.0 * ((wiper_v - 7.5059869235577725) / (rk + wiper_r) + 0.0008425719852845363 -
                   8.085333333333333e-08);
    d.pairs[6] = {51100.0, knob_v};
    if (!id.osc3_control) {
      // Drops the first five pairs by position, so their order above matters. Only the range and
      // knob pairs still drive the oscillator.
      for (std::size_t i = 0; i < 5; ++i) d.pairs[i] = {INF, 0.0};
      d.with_scale = false;
    }
  }
  return d;
}

double measure_hz(vco::Vco& osc, unsigned periods, double rate, double input) {
  osc.start_at(0.0);
  const double limit = std::floor(rate * 40.0);
  // Clamped in floating point first (NaN gives no steps).
  const std::uint64_t steps = limit > 0.0 ? static_cast<std::uint64_t>(std::min(limit, 1e15)) : 0;
  // Two resets are discarded as settling and one more opens the measured span, so 6 periods need 9
  // resets.
  const std::size_t wanted = static_cast<std::size_t>(periods) + 3;
  std::vector<double> times;
  times.reserve(wanted);
  std::uint64_t seen = 0;
  for (std::uint64_t s = 0; s < steps && times.size() < wanted; ++s) {
    osc.tick(input, 0.0);
    if (osc.reset_count() != seen) {
      seen = osc.reset_count();
      times.push_back(osc.last_reset_time());
    }
  }
  const std::size_t j = times.size();
  if (j < 4) return 0.0;
  // Also works when time ran out early: with 5 resets it averages the 2 periods between the third
  // and the fifth.
  return rate * static_cast<double>(j - 3) / (times[j - 1] - times[2]);
}

double Tuner::measure(vco::Vco& osc, const OscTuning& trial, Range range, int key) const {
  // The trial trims stay in the circuit afterwards; whoever calls this has to put the chosen ones
  // back.
  osc.circuit.r_scale = trial.r_scale;
  osc.circuit.trim_pos = trial.trim_pos;
  const Drive d = osc_drive_with(identity, trial, buses, range, law(key));
  d.apply(osc.circuit);
  return measure_hz(osc, PERIODS, rate, d.input_current(osc.circuit));
}

std::expected<void, std::string> Tuner::range_and_scale(vco::Vco& osc, OscTuning& tuning) const {
  constexpr int KEY_A = 4, KEY_B = 40;
  constexpr double HZ_A = 440.0, HZ_B = 3520.0;
  constexpr double D_SCALE = 5.0, D_TRIM = 0.005;
  auto fail = [&](const char* what) {
    osc.circuit.r_scale = tuning.r_scale;
    osc.circuit.trim_pos = tuning.trim_pos;
    return std::unexpected("oscillator " + std::to_string(identity.index + 1) +
                           " converter trim: no frequency measured " + what + " (" +
                           describe(tuning) + ")");
  };
  for (int round = 0; round < 10; ++round) {
    const double fa = measure(osc, tuning, Range::R2, KEY_A);
    const double fb = measure(osc, tuning, Range::R2, KEY_B);
    const double ea = maths::log2(fa / HZ_A);
    const double eb = maths::log2(fb / HZ_B);
    if (!std::isfinite(ea) || !std::isfinite(eb)) return fail("at keys 4 and 40");
    if (std::fabs(ea) < TOLERANCE && std::fabs(eb) < TOLERANCE) break;

    // Each trim is nudged on its own and measured at both keys, which gives the four slopes, in
    // octaves per unit of trim, for the step below.
    OscTuning scaled = tuning;
    scaled.r_scale += D_SCALE;
    OscTuning trimmed = tuning;
    trimmed.trim_pos += D_TRIM;
    const double fa_s = measure(osc, scaled, Range::R2, KEY_A);
    const double fa_t = measure(osc, trimmed, Range::R2, KEY_A);
    const double fb_s = measure(osc, scaled, Range::R2, KEY_B);
    const double fb_t = measure(osc, trimmed, Range::R2, KEY_B);
    const double sa = maths::log2(fa_s / fa) / D_SCALE;
    const double sb = maths::log2(fb_s / fb) / D_SCALE;
    const double ta = maths::log2(fa_t / fa) / D_TRIM;
    const double tb = maths::log2(fb_t / fb) / D_TRIM;
    if (!std::isfinite(sa) || !std::isfinite(sb) || !std::isfinite(ta) || !std::isfinite(tb)) {
      return fail("with a perturbed trim");
    }
    const double det = sa * tb - ta * sb;
    // With nearly parallel slopes the step would be meaningless, so the search ends with the trims
    // reached so far.
    if (std::fabs(det) < 1e-18) break;
    // Cramer's rule for the step that cancels both errors. With sa 0.001, sb 0.004, ta and tb 1,
    // ea 0.01 and eb 0.04, det is -0.003, r_scale moves by -10 and trim_pos stays.
    tuning.r_scale = std::clamp(tuning.r_scale + (ta * eb - tb * ea) / det, 0.0, 1000.0);
    tuning.trim_pos = std::clamp(tuning.trim_pos + (sb * ea - sa * eb) / det, 0.0, 1.0);
  }
  // The last measurement may have left a nudged trim in the circuit.
  osc.circuit.r_scale = tuning.r_scale;
  osc.circuit.trim_pos = tuning.trim_pos;
  return {};
}

std::expected<OscTuning, std::string> calibrate_buses(vco::Vco& osc, const OscTuning& start,
                                                      const KeyboardLaw& law, const Buses& buses,
                                                      double rate) {
  const Tuner tuner{OscIdentity{0, false, 0.5}, law, rate, buses};
  OscTuning record = start;
  if (auto trimmed = tuner.range_and_scale(osc, record); !trimmed) {
    return std::unexpected(trimmed.error());
  }
  auto failed = [&](const std::string& why) {
    osc.circuit.r_scale = record.r_scale;
    osc.circuit.trim_pos = record.trim_pos;
    return std::unexpected("oscillator 1 bus calibration: " + why + " (" + describe(record) + ")");
  };

  constexpr int KEY = 16;
  auto trim_error = [&](double t) {
    // Works on a copy, so a failed search leaves the record at its last accepted values.
    OscTuning trial = record;
    trial.trim_bus = t;
    return maths::log2(tuner.measure(osc, trial, Range::R2, KEY) / 880.0);
  };
  const auto trim_bus = secant(trim_error, record.trim_bus, record.trim_bus + 0.02, "trim bus");
  if (!trim_bus) return failed(trim_bus.error());
  record.trim_bus = *trim_bus;

  auto step_error = [&](double s) {
    OscTuning trial = record;
    trial.range_step = s;
    // The range step enters the drive multiplied by octaves_below(range), so it is fitted with R8
    // selected, aiming two octaves below the 880 Hz that the same key gave on R2.
    return maths::log2(tuner.measure(osc, trial, Range::R8, KEY) / 220.0);
  };
  const auto range_step =
      secant(step_error, record.range_step, record.range_step + 0.002, "range step");
  if (!range_step) return failed(range_step.error());
  record.range_step = *range_step;

  osc.circuit.r_scale = record.r_scale;
  osc.circuit.trim_pos = record.trim_pos;
  return record;
}

} // namespace zt41::tuning
