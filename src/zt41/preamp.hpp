#pragma once
// The external-input preamplifier and its overload lamp. The external audio
// (with the voice's FEEDBACK signal added) enters through the EXTERNAL INPUT
// VOLUME pot into a high-gain transistor amplifier with hard supply limits;
// a second circuit drives the overload lamp from the output's peaks.
//
// Three evaluation modes share one record:
// - full: both transistor circuits, the amplifier at four times the rate;
// - reduced (quality Potato): a fitted analytic model at the base rate;
// - delayed: the analytic model at twice the rate behind a delay matching the
//   full mode's resampler latency (44.5 samples), so that the owner can switch
//   between full and analytic evaluation without a time jump.
//
// Units: volts, amperes, ohms, farads, seconds.
// Thread: stepped by one thread at a time; nothing allocates after
// construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>

#include "zt41/devices.hpp"
#include "zt41/mna.hpp"
#include "zt41/panel.hpp"
#include "zt41/resample.hpp"

namespace zt41::preamp {

// Component values read by the constructor.
struct PreampCircuit {
  double lamp_r = 200;       // lamp resistance (ohms)
  double lamp_full = 0.06;   // lamp full-scale current (A)
  devices::Bjt input_pair{}; // amplifier input pair (NPN)
  devices::Bjt second{};     // amplifier second stage (PNP)
  devices::Bjt lamp_input{}; // lamp driver input (NPN)
  devices::Bjt lamp_middle{}; // lamp driver middle (PNP)
  devices::Bjt lamp_output{}; // lamp driver output (NPN)

  bool operator==(const PreampCircuit&) const = default;

  // The instrument's values.
  static PreampCircuit standard() noexcept;
};

// The analytic amplifier's soft supply limits: the linear output `a` (V)
// rounded quadratically into 9.9 V above 9.6 V and into -7.3 V below -7 V.
inline double soft_limit(double a) noexcept {
  constexpr double top = 10.200000000000001;
  if (a > top) return 9.9;
  if (a > 9.6) return a - (a - 9.6) * (a - 9.6) / 1.2;
  if (a < -7.6) return -7.3;
  if (a < -7.0) return a + (a + 7.0) * (a + 7.0) / 1.2;
  return a;
}

// Overload lamp level (0 up to 1.004) of a held output peak (V): smooth step
// from 1.375 V to 1.775 V.
inline double lamp_level(double peak) noexcept {
  double p = (peak - 1.375) / 0.4;
  p = p >= 0.0 ? (p <= 1.0 ? p : 1.0) : 0.0;
  return 1.004 * p * p * (3.0 - 2.0 * p);
}

// The four states of the analytic model.
struct AnalyticState {
  double input = 0;    // input coupling capacitor
  double feedback = 0; // feedback capacitor
  double output = 0;   // output coupling capacitor
  double peak = 0;     // lamp peak (V)
};

// The delayed analytic block: the analytic model at twice the rate behind a
// delay line that tops its resampler latency up to the full mode's.
class Delayed {
public:
  static constexpr std::size_t LINE = 32;

  // `latency`: the total delay to reach, in base-rate samples. Panics when
  // the delay left for the line is not a whole number of 2x samples below 32.
  explicit Delayed(double latency);

  // Clears resampler histories, delay line and analytic states.
  void clear() noexcept;

  resample::Interpolator up;
  resample::Decimator down;
  std::array<double, LINE> line{};
  std::size_t index = 0;
  std::size_t delay = 0; // 2x samples
  AnalyticState state{};
  double last = 0; // last decimated output (V)
  // Coefficients with the (dt, ext_r) pair they were made for.
  double dt = std::numeric_limits<double>::quiet_NaN();
  double ext_r = std::numeric_limits<double>::quiet_NaN();
  double g_in = 0, k_in = 0, k_out = 0, c2 = 0, decay = 0;
};

// One sample's result.
struct PreampOut {
  double voltage = 0; // amplifier output (V)
  double current = 0; // output current into the mixer (A); 0 when not coupled
  double lamp = 0;    // lamp level, 0 up to about 1
};

class Preamp {
public:
  // Resampler latency of the full mode, base-rate samples.
  static constexpr double LATENCY = 44.5;
  // Node numbers of the amplifier circuit.
  static constexpr std::size_t INPUT = 3, OUTPUT = 12, COUPLED = 13;
  // The mixer's load on the output coupling capacitor (ohms).
  static constexpr double LOAD = 33000;

  // Both circuits at their operating points for input pot resistance
  // `pot` (ohms) at `rate` Hz.
  static std::expected<Preamp, mna::NoConvergence> make(const PreampCircuit& record, double rate,
                                                        double pot);

  // One base-rate sample of input `x` (V).
  PreampOut tick(double x) noexcept;
  // Reduced mode for Potato; circuit tolerances 1e-9 for NoCompromises, 1e-5
  // otherwise.
  void set_quality(voice::Quality q) noexcept;
  // Turns the delayed analytic mode on (clearing its block) or off (clearing
  // the base-rate analytic states). Nothing when unchanged.
  void set_delayed(bool on) noexcept;
  // The EXTERNAL INPUT VOLUME pot's resistance (ohms); the input resistor
  // becomes pot + 1000 ohms. Nothing when unchanged.
  void set_ext_r(double ohms) noexcept;
  // One step of dt; on failure 16 steps of dt / 16. False when one fails.
  static bool step(mna::Circuit& c, double dt) noexcept;

  bool coupled = true; // report the output current

  bool delayed() const noexcept { return delayed_; }
  bool reduced() const noexcept { return reduced_; }
  double ext_r() const noexcept { return ext_r_; }
  double lamp() const noexcept { return lamp_; }
  std::uint64_t failures() const noexcept { return failures_; }
  const mna::Circuit& amplifier() const noexcept { return amp_; }
  const mna::Circuit& lamp_circuit() const noexcept { return lamp_circuit_; }
  const Delayed& delayed_block() const noexcept { return delayed_block_; }

private:
  Preamp(mna::Circuit amp, mna::Circuit lamp, const PreampCircuit& record, double rate, double pot);
  PreampOut full(double x) noexcept;
  PreampOut reduced_tick(double x) noexcept;
  PreampOut delayed_tick(double x) noexcept;

  mna::Circuit amp_;
  mna::Circuit lamp_circuit_;
  bool reduced_ = false;
  double analytic_dt_ = std::numeric_limits<double>::quiet_NaN();
  double analytic_decay_ = 0;
  AnalyticState analytic_{};
  resample::Interpolator up_;
  resample::Decimator down_out_;
  resample::Decimator down_coupled_;
  Delayed delayed_block_;
  PreampCircuit record_{};
  std::size_t input_element_ = 0;
  std::size_t load_element_ = 0;
  double dt_ = 0;
  double last_out_ = 0;
  double last_coupled_ = 0;
  unsigned lamp_counter_ = 7;
  double lamp_peak_ = -std::numeric_limits<double>::infinity();
  double lamp_ = 0;
  double ext_r_ = 0;
  std::uint64_t failures_ = 0;
  bool delayed_ = false;
};

} // namespace zt41::preamp
