#pragma once
// One oscillator core. Its exponential converter turns the current at the
// converter's input into a charging current that ramps a timing capacitor
// downwards until a comparator, after a slope-dependent delay, resets it; a
// second comparator with an adjustable threshold forms a pulse. Nothing is
// solved per sample: between events the capacitor voltage follows the closed
// form x(t) = (x0 + a) e^(-b t / C) - a of a charging current I0 + b x, and
// every event (threshold crossings, the delayed reset, delayed pulse edges,
// the end of the reset hold) is placed at its exact time inside a sub-step.
// Each sub-step yields a falling ramp, a triangle (the ramp folded through
// VCO_SHAPE) and the pulse, corrected for the steps inside the sub-step, and
// each output is decimated to the sample rate.
//
// Units: volts, amperes, siemens, farads, seconds; times of the tuning
// counters in samples.
//
// Threading: a Vco belongs to one voice and is stepped by one thread.
// Construction and `prepare` allocate (voice build time); `tick`,
// `tick_current`, `set_oversample` and `start_at` allocate nothing.
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "zt41/expo.hpp"
#include "zt41/resample.hpp"

namespace zt41::vco {

// Entries of the fold table: ramp node voltage -4.6 V .. 4.3 V in 0.01 V steps.
inline constexpr std::size_t SHAPE_SIZE = 891;
inline constexpr double SHAPE_V0 = -4.6;   // V at entry 0
inline constexpr double SHAPE_STEP = 0.01; // V per entry

// Triangle output (V) for each ramp node voltage of the grid: a rounded V
// with its minimum -1.985863 V at entry 456 (-0.04 V).
extern const std::array<double, SHAPE_SIZE> VCO_SHAPE;

// The fold at any ramp node voltage V: Catmull-Rom interpolation of VCO_SHAPE,
// the cell index clamped to [1, 888] and the cell fraction to [0, 1] (so
// voltages off the grid take the end cells' values). NaN-safe: a NaN voltage
// reads cell 1.
inline double shape(double v) noexcept {
  const double p = (v - SHAPE_V0) / SHAPE_STEP;
  double cell = std::floor(p);
  // Clamped in floating point first; NaN lands on 1.
  cell = cell >= 1.0 ? (cell <= 888.0 ? cell : 888.0) : 1.0;
  double t = p - cell;
  t = t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0;
  const auto i = static_cast<std::size_t>(cell);
  const double ym = VCO_SHAPE[i - 1], y0 = VCO_SHAPE[i], y1 = VCO_SHAPE[i + 1],
               y2 = VCO_SHAPE[i + 2];
  return y0 + t / 2.0 *
                  (y1 - ym + t * (2.0 * ym - 5.0 * y0 + 4.0 * y1 - y2 +
                                  t * (y2 + 3.0 * (y0 - y1) - ym)));
}

// The three outputs of one sample, in volts.
struct Outputs {
  double ramp;     // falling ramp (sawtooth)
  double triangle; // the ramp folded through VCO_SHAPE
  double pulse;    // pulse_off_level or pulse_on_level, band-limited
};

// A delayed event: armed flag and the time left until it fires (s).
struct Pending {
  bool armed = false;
  double left = 0.0;
};

// Kinds of the pieces a sub-step is cut into, in tie order: a later kind
// ends a piece before an earlier one only when it is due strictly sooner.
enum class Event : std::uint8_t {
  SubStepEnd = 0,
  HoldEnd = 1,
  Reset = 2,
  PulseOff = 3,
  PulseOn = 4,
  ResetCrossing = 5,
  PulseCrossing = 6,
};

// Smallest output conductance (S) the integration accepts. The capacitor's
// asymptote a = I0 / b and its time constant C / b would be infinite for
// b = 0 (equal currents at both collector voltages, which tiny or limited
// currents can give); 1e-15 S is about a hundred times below the smallest
// conductance the converter produces over its whole table range.
inline constexpr double MIN_CONDUCTANCE = 1e-15;

// The converter currents used when a solve gives a current that is not
// finite or above 5 mA (A): collector at 0 V and at -4 V.
inline constexpr double LIMIT_L0 = 0.005;
inline constexpr double LIMIT_L4 = 0.004405;

class Vco {
public:
  // Oversampling factor from a request: 0 or 1 -> 1, 2..3 -> 2, 4..7 -> 4,
  // 8 and more -> 8.
  static unsigned factor_for(unsigned requested) noexcept;

  // An oscillator at rest (capacitor at reset_level) for `rate` Hz, running
  // at factor_for(requested_factor) sub-steps per sample with the exact
  // converter. The voice asks for 4.
  Vco(unsigned requested_factor, double rate);

  // Builds the spare decimators for `factor` (1, 2, 4 or 8; anything else is
  // a broken invariant: panics) and takes the converter table of the present
  // circuit and temperature from the process-wide cache, building it on a
  // miss (about 8400 converter solves). Voice build time only.
  void prepare(unsigned factor);

  // Switches to the prepared spare factor: nothing when `factor` is the
  // present one or is not the spare factor; otherwise swaps the main and spare
  // decimators, rescales the sub-step and clears the new decimators' history,
  // the sub-step index and all pending outputs and carries.
  void set_oversample(unsigned factor) noexcept;

  // One sample for an input current I (A) into the converter and a pulse
  // width setting (V; 0, -1.5 or -2.5). The converter currents come from the
  // table when `table_mode` is set and the table covers the input, otherwise
  // from the exact solve (memoised on its inputs, warm-started from the last
  // current).
  Outputs tick(double input, double width) noexcept;

  // The converter currents (collector at 0 V, at -4 V) `tick` uses for an
  // input current, without stepping.
  std::pair<double, double> converter_currents(double input) noexcept;

  // The converter currents of up to eight oscillators at once (out[i] for
  // oscs[i] at inputs[i]; the shortest span's length counts): the table
  // lookups' arithmetic is formed for all of them together, so the
  // independent chains overlap. The same values as converter_currents one
  // by one.
  static void converter_currents(std::span<Vco* const> oscs, std::span<const double> inputs,
                                 std::span<std::pair<double, double>> out) noexcept;

  // One sample from converter currents formed by converter_currents: what
  // `tick` does after its lookup.
  Outputs tick_with(std::pair<double, double> currents, double width) noexcept;

  // One sample for a converter current l0 (A, collector at 0 V) and output
  // conductance b (S; floored at MIN_CONDUCTANCE, NaN too): the capacitor is
  // charged by I0 + b x with I0 = l0 - leak_current.
  Outputs tick_current(double l0, double b, double width) noexcept;

  // Restarts at a phase: capacitor at reset_level + clamp(phase, 0, 0.98) of
  // the way to trigger_level (a NaN phase counts as 0), nothing pending, pulse
  // off, outputs, histories and counters cleared.
  void start_at(double phase) noexcept;

  unsigned factor() const noexcept { return factor_; }
  unsigned spare_factor() const noexcept { return spare_factor_; }
  // Sub-step length (s).
  double step() const noexcept { return h_; }
  const std::shared_ptr<const expo::ConverterTable>& table() const noexcept { return table_; }

  // Tuning counters: samples ticked, resets seen, and the time of the last
  // reset in samples since start_at (the reset lands one sub-step later in
  // the outputs; the offset is the same for every reset).
  std::uint64_t sample_count() const noexcept { return sample_count_; }
  std::uint64_t reset_count() const noexcept { return reset_count_; }
  double last_reset_time() const noexcept { return last_reset_; }
  // The last reset time when the latest tick reset the capacitor.
  std::optional<double> reset_in_last_tick() const noexcept {
    if (reset_count_ == resets_before_tick_) return std::nullopt;
    return last_reset_;
  }

  // Component values (see the class comment; SI units).
  expo::ExpoCircuit circuit{};
  std::array<double, 8> delay_knees{4.4359,  5.18819, 5.94048, 6.69278,
                                    7.44507, 8.19736, 8.94966, 9.70195}; // ln(V/s)
  std::array<double, 8> delay_times{8.581449e-6, 6.858305e-6, 5.389057e-6, 4.194429e-6,
                                    3.246414e-6, 2.51342e-6,  1.954638e-6, 1.532251e-6}; // s
  double timing_cap = 1e-8;
  double stray_cap = 1.594822e-11;
  double leak_current = 1.246916e-11;
  double trigger_level = -3.970812; // capacitor V at which the reset comparator trips
  double reset_level = 0.012771;    // capacitor V right after a reset
  double reset_lag = 2.824424e-7;   // s: the reset lands this times the slope below reset_level
  double reset_pulse = 1.203511e-6; // s the capacitor is held after a reset
  double out_gain = 2.0346;         // ramp node V = out_offset + out_gain * x
  double out_offset = 3.9098;
  double ramp_gain = 0.5222222222222223;
  double pulse_offset = -0.0371;
  double pulse_reset_level = 0.3738;
  double pulse_width_gain = -0.9983;
  double pulse_off_level = 0.0;
  double pulse_on_level = -4.2954;
  double pulse_off_delay = 2.74e-6;
  double pulse_on_delay = 3.75e-6;
  double pulse_bias = 0.00494;
  double shape_glitch = -3.8e-7; // V*s added to the triangle at each reset
  double ramp_glitch = -4.8e-7;  // V*s (times ramp_gain) added to the ramp at each reset
  double circuit_temp = 25.0;    // degrees C

  // Use the converter table (set by the voice at the cheaper quality).
  bool table_mode = false;

  // Running state.
  double x = 0.0;    // capacitor voltage
  double hold = 0.0; // s left of the reset hold
  Pending reset{};
  Pending pulse_off{};
  Pending pulse_on{};
  bool pulse = false; // pulse state: on
  // Per output (ramp, triangle, pulse): the value pushed at the end of the
  // next sub-step and the correction carried into the one after.
  std::array<double, 3> next{};
  std::array<double, 3> carry{};
  unsigned sub_step = 0;

private:
  struct Memo {
    bool valid = false;
    bool warm = false;
    double warm_current = 0.0;
    std::uint64_t input_bits = 0;
    std::uint64_t temp_bits = 0;
    expo::ExpoCircuit circuit{};
    double l0 = 0.0;
    double l4 = 0.0;
  };

  // The table's last answer: the lookup's inputs (bits) and its result. The
  // table is looked up again only when one of them changes.
  struct TableMemo {
    bool valid = false;
    const expo::ConverterTable* table = nullptr;
    std::uint64_t u_bits = 0;
    std::uint64_t scale_bits = 0;
    std::uint64_t trim_bits = 0;
    std::uint64_t temp_bits = 0;
    std::optional<std::pair<double, double>> found{};
  };

  // Converter currents (collector at 0 V, at -4 V) for input current I.
  std::pair<double, double> currents(double input) noexcept;
  // The exact solve, memoised on its inputs.
  std::pair<double, double> solved_currents(double input) noexcept;
  // The table's input voltage for input current I.
  double table_input(double input) const noexcept;
  // The table lookup at table input u, memoised.
  std::optional<std::pair<double, double>> table_lookup(double u) noexcept;
  // Reset delay (s) for a downward slope s (V/s) at the trigger level.
  double reset_delay(double slope) const noexcept;
  // Adds a step of size d at sub-step fraction f (after the event) and a
  // glitch area g (V, already divided by the sub-step) to output k.
  void add_step(std::size_t k, double d, double f, double g) noexcept;
  void clear_outputs() noexcept;

  unsigned factor_ = 1;
  unsigned spare_factor_ = 1;
  double h_ = 0.0;
  std::array<resample::Decimator, 3> decimators_;
  std::array<resample::Decimator, 3> spare_;
  std::array<double, 3> out_{};
  std::shared_ptr<const expo::ConverterTable> table_{};
  std::uint64_t sample_count_ = 0;
  std::uint64_t reset_count_ = 0;
  std::uint64_t resets_before_tick_ = 0;
  double last_reset_ = 0.0;
  bool warm_ = false;
  double warm_current_ = 0.0;
  std::array<Memo, 2> memo_{}; // [0] newer, [1] older
  TableMemo table_memo_{};
};

} // namespace zt41::vco
