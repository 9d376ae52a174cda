#pragma once
// The voice's front part: the three oscillators with their input networks,
// the reverse-sawtooth shaper on oscillator 3, the modulation bus (MODULATION
// MIX and the modulation wheel), the mixer's summing node as a Norton
// equivalent with its noise floor (hiss), and the filter control sum into the
// filter's exponential converter. Per sample it returns the three values the
// ladder filter takes: the mixer's short-circuit current, its source
// conductance and the filter control current.
//
// Units: volts, amperes, ohms, siemens.
// Threading: a FrontPart belongs to one voice and is stepped by the thread
// that plays that part (any quality); `tick` allocates nothing and sets
// ulp::FAST from the panel's quality for its duration.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "zt41/laws.hpp"
#include "zt41/modulation.hpp"
#include "zt41/noise.hpp"
#include "zt41/panel.hpp"
#include "zt41/revsaw.hpp"
#include "zt41/tuning.hpp"
#include "zt41/vcf.hpp"
#include "zt41/vco.hpp"

namespace zt41::voice {

// The per-sample jack inputs of a voice, built by the engine's lane.
struct Jacks {
  std::optional<double> osc_cv;      // V into the oscillators' 50.5 kohm bias input; empty: at rest
  std::optional<double> filter_cv;   // V into the filter control sum through 100 kohm; empty: 0 V
  std::optional<double> loudness_cv; // V driving the VCA's bias input directly
  double external = 0.0;             // external-input sample, full scale +-1
  std::array<double, 3> osc_drift{}; // per-oscillator drift, cents
  double filter_drift = 0.0;         // V, applied x 0.98 into the filter control sum
  std::uint8_t contour_flag = 0;

  bool operator==(const Jacks&) const = default;
};

// What the control part delivers per sample.
struct ControlOutputs {
  double filter_contour = 0.0;   // V
  double loudness_contour = 0.0; // V
  std::array<double, 3> noise{}; // the noise source's three outputs, V

  bool operator==(const ControlOutputs&) const = default;
};

// The three filter inputs.
struct FrontOutputs {
  double mixer_current;     // A, short-circuit current into the mixer's summing node
  double mixer_conductance; // S, the summing node's source conductance
  double control;           // A, the ladder's control current
};

// Fixed parts of the mixer and the modulation network.
inline constexpr double MIXER_RES = 33000.0;       // per oscillator and the external input
inline constexpr double NOISE_MIXER_RES = 11000.0; // noise input
inline constexpr double VOLUME_POT = 25000.0;      // mixer VOLUME pots
inline constexpr double PINK_SERIES = 24000.0;     // extra series resistance of pink noise
inline constexpr double OSC_MOD_G = 8.901144517582874e-05; // oscillator-modulation input, S
inline constexpr double OSC_MOD_I = 9.488228666310863e-06; // its offset current, A
inline constexpr double FILTER_MOD_RES = 33000.0;  // filter-modulation input
inline constexpr double TUNE_VOLTS = 2.4752475247524752;   // trim-bus change at TUNE +-1

// A source of voltage vs (V) and resistance rs (ohms) heard through a mixer
// VOLUME pot at knob `knob` into a mixer resistor rm: (current, conductance)
// of its Norton equivalent at the summing node.
struct Norton {
  double current;
  double conductance;
};
Norton volume_pot(double vs, double knob, double rs, double rm) noexcept;

// The MOD MIX knob's place in the transfer table: entry i (below the last)
// and the fraction f (0..1) of the way to entry i + 1. The knob is clamped to
// 0..1 first, a NaN knob reading entry 0.
struct MixPosition {
  std::size_t i;
  double f;
};
inline MixPosition mix_position(double knob) noexcept {
  constexpr std::size_t last = modulation::TRANSFER_POINTS - 1;
  const double pos = knob_unit(knob) * static_cast<double>(last);
  const std::size_t i = std::min(static_cast<std::size_t>(pos), last - 1);
  return {i, pos - static_cast<double>(i)};
}

// The input network of oscillator i (0..2) for this sample: its tuning with
// the TUNE knob on its trim bus, the buses, its range and the keyboard
// voltage, with the jacks' drift (cents) raising its range input.
tuning::Drive osc_drive(std::size_t i, const Panel& panel, const Jacks& jacks, const tuning::OscTuning& tuning,
                        const tuning::Buses& buses, double keyboard_volts) noexcept;

// Hiss generator state for a seed: (s XOR 0x68697373) x 0x685f98a2018fade9 +
// 0x1a08ee1184ba6d32, wrapping.
constexpr std::uint64_t hiss_state(std::uint64_t seed) noexcept {
  return (seed ^ 0x68697373u) * 0x685f98a2018fade9u + 0x1a08ee1184ba6d32u;
}

// One 32-bit output of the hiss generator, a generator of the noise source's
// kind, and the step of its state.
constexpr std::uint32_t hiss_next(std::uint64_t& state) noexcept { return noise::next_random(state); }

class FrontPart {
public:
  // The front part from its built pieces: three oscillators (the voice builds
  // them with factor 4 and prepares factor 1), the shaper, the modulation
  // mix's transfer table, each oscillator's tuning, the filter's converter
  // with its shared table, and the sample rate (Hz). Hiss seed 0.
  FrontPart(std::array<vco::Vco, 3> oscillators, revsaw::RevSaw shaper, const modulation::TransferTable& mix,
            const std::array<tuning::OscTuning, 3>& tunings, const vcf::FilterExpo& expo,
            std::shared_ptr<const vcf::ExpoTable> expo_table, double rate);

  // One sample.
  FrontOutputs tick(const Panel& panel, const Jacks& jacks, const ControlOutputs& control, double keyboard_volts,
                    double preamp_current) noexcept;

  // Re-seeds the hiss generator (the engine does it for every lane).
  void seed(std::uint64_t s) noexcept { hiss_ = hiss_state(s); }

  std::array<vco::Vco, 3> oscillators;
  revsaw::RevSaw shaper;
  modulation::TransferTable mix;
  std::array<tuning::OscTuning, 3> tunings;
  vcf::FilterExpo expo;
  std::shared_ptr<const vcf::ExpoTable> expo_table;

  // Inspection: values of the last sample.
  double bus() const noexcept { return bus_; }
  double osc3_node() const noexcept { return osc3_node_; }
  double converter_node() const noexcept { return node_; }
  double control() const noexcept { return control_; }
  double noise_floor() const noexcept { return floor_; }
  std::uint64_t hiss() const noexcept { return hiss_; }
  const std::array<std::optional<double>, 3>& resets() const noexcept { return resets_; }

private:
  // One oscillator's input network as last formed: the bits of everything
  // osc_drive and the input current read, the drive and the current. Both
  // are formed again only when one of those bits changes.
  struct DriveMemo {
    static constexpr std::size_t WORDS = 18;
    bool valid = false;
    std::array<std::uint64_t, WORDS> key{};
    tuning::Drive drive{};
    double input = 0.0;
  };

  // The modulation wheel's resistance, cached by the exact knob value.
  double wheel_r(double knob) noexcept;
  // Oscillator k's drive and input current for this sample (memoised).
  const DriveMemo& drive_of(std::size_t k, const Panel& panel, const Jacks& jacks, const tuning::Buses& buses,
                            double keyboard_volts) noexcept;

  double wheel_knob_ = std::numeric_limits<double>::quiet_NaN();
  double wheel_res_ = 0.0;
  std::uint64_t hiss_ = hiss_state(0);
  double floor_;           // A, noise-floor current scale
  double bus_ = 0.0;       // modulation bus, V
  double osc3_node_ = 0.0; // oscillator 3's output node, V
  double node_ = 0.0;      // filter converter's input node, V
  double control_ = 0.0;   // filter control current, A
  std::array<std::optional<double>, 3> resets_{};
  std::array<DriveMemo, 3> drives_{};
};

} // namespace zt41::voice
