#pragma once
// Oscillator tuning: the RANGE switch positions, the oscillators' input
// network, a frequency counter that runs an oscillator on its own, the
// converter trim (scale resistor and trim pot found by Newton steps on two
// keys) and the bus calibration (the shared trim bus and the RANGE step, by
// secant search). The tuning runs once per prototype voice, off the audio
// thread; it allocates. `osc_drive_with` and `Drive` are also the running
// voice's per-sample input network and allocate nothing.
//
// Units: volts, ohms, amperes, siemens, hertz.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zt41::expo {
struct ExpoCircuit;
}
namespace zt41::vco {
class Vco;
}

namespace zt41::tuning {

// Footage positions of an oscillator's RANGE switch, lowest first. The
// numeric values and the names are part of the panel's stored text form.
enum class Range : std::uint8_t { Lo = 0, R32 = 1, R16 = 2, R8 = 3, R4 = 4, R2 = 5 };

// Variant name of a range ("Lo", "R32", ... "R2"); part of the stored text form.
constexpr std::string_view name(Range r) noexcept {
  switch (r) {
  case Range::Lo: return "Lo";
  case Range::R32: return "R32";
  case Range::R16: return "R16";
  case Range::R8: return "R8";
  case Range::R4: return "R4";
  case Range::R2: return "R2";
  }
  return "?";
}

// Octaves below 2' of a range position: Lo 8.74, R32 4, R16 3, R8 2, R4 1,
// R2 0.
constexpr double octaves_below(Range r) noexcept {
  switch (r) {
  case Range::Lo: return 8.74;
  case Range::R32: return 4.0;
  case Range::R16: return 3.0;
  case Range::R8: return 2.0;
  case Range::R4: return 1.0;
  case Range::R2: return 0.0;
  }
  return 0.0;
}

// One oscillator's trim, found once per prototype voice.
struct OscTuning {
  double r_scale = 500;   // converter scale resistor, ohms (searched in 0..1000)
  double trim_pos = 0.5;  // converter trim pot position, 0..1
  double range_step = 0;  // volts per octave at the RANGE input
  double trim_bus = 0;    // volts at the 560 kohm trim input

  bool operator==(const OscTuning&) const = default;
};

// The tuning the first oscillator starts from.
inline constexpr OscTuning START{500, 0.5, 0.29354207436399216, 7.524752475247525};

// Which oscillator is driven: index 0, 1 or 2 (oscillators 1, 2, 3; any
// other index is wired like oscillator 1), the OSC. 3 CONTROL switch
// (oscillator 3 only) and the FREQUENCY knob position (oscillators 2 and 3).
struct OscIdentity {
  std::size_t index = 0;
  bool osc3_control = false;
  double knob = 0.5;
};

// Bias voltage of the oscillators' control input with nothing plugged in.
inline constexpr double REST_BIAS = 0.06688963210702349;

// The voltages shared by the oscillators' inputs.
struct Buses {
  double pitch = 6.12;      // 6.12 V plus twice the pitch wheel
  double modulation = 0.0;  // modulation bus (0 unless oscillator modulation is on)
  double bias = REST_BIAS;  // oscillator control input
};

// The input network of one oscillator: eight (resistance in ohms, voltage)
// pairs into the converter's input node (+infinity: absent), an auxiliary
// source into the converter's summing node and the converter's scale switch.
struct Drive {
  std::array<std::pair<double, double>, 8> pairs{};
  double v_aux = 0.0; // V
  double g_aux = 0.0; // S
  bool with_scale = true;

  // Converter input-node voltage (V) with this drive's auxiliary source.
  double node_voltage(const expo::ExpoCircuit& c) const noexcept;
  // Current (A) the pairs drive into that node.
  double input_current(const expo::ExpoCircuit& c) const noexcept;
  // Writes v_aux, g_aux and with_scale into the converter.
  void apply(expo::ExpoCircuit& c) const noexcept;
};

// The drive of one oscillator for its tuning, the buses, its range and the
// keyboard voltage. Oscillator 3 with OSC. 3 CONTROL clear hears only its
// RANGE input and its FREQUENCY knob (no keyboard, pitch bus, modulation or
// bias) and runs without the scale current.
Drive osc_drive_with(const OscIdentity& id, const OscTuning& tuning, const Buses& buses,
                     Range range, double keyboard_volts) noexcept;

// Frequency (Hz) of the oscillator for a constant input current (A): restarts
// it, ticks it at most floor(rate x 40) times until `periods` + 3 resets are
// seen and returns rate x periods / (time of the last - time of the third),
// the first two periods discarded; 0 when fewer than 4 resets were seen.
double measure_hz(vco::Vco& osc, unsigned periods, double rate, double input);

// The keyboard law: keyboard voltage (V) for a key number (0 = lowest key).
using KeyboardLaw = std::function<double(int key)>;

// One oscillator being tuned.
struct Tuner {
  OscIdentity identity{};
  KeyboardLaw law{};
  double rate = 48000;
  Buses buses{};

  // Frequency (Hz) of the oscillator with a trial tuning at a range and key:
  // writes the trial's r_scale and trim_pos and the drive into the converter,
  // then measures over 6 periods.
  double measure(vco::Vco& osc, const OscTuning& trial, Range range, int key) const;

  // Trims r_scale and trim_pos (range_step and trim_bus held) so that key 4
  // plays 440 Hz and key 40 3520 Hz on R2: Newton steps on the two log2
  // errors with finite-difference slopes, at most 10 rounds, stopping once
  // both errors are below 2e-6 octaves or the slopes are degenerate. The
  // oscillator's converter is left holding the final r_scale and trim_pos.
  // A measurement that finds no frequency stops the search with an error;
  // `tuning` then holds the last values that were measured successfully.
  std::expected<void, std::string> range_and_scale(vco::Vco& osc, OscTuning& tuning) const;
};

// Tunes the first oscillator: the converter trim from `start`, then the trim
// bus (880 Hz at key 16 on R2) and the range step (220 Hz at key 16 on R8),
// each by a secant search of at most 12 steps that stops once the error is
// below 2e-6 octaves or stops changing. A measurement that finds no
// frequency, or a search that leaves the finite numbers, is an error.
std::expected<OscTuning, std::string> calibrate_buses(vco::Vco& osc, const OscTuning& start,
                                                      const KeyboardLaw& law, const Buses& buses,
                                                      double rate);

} // namespace zt41::tuning
