#pragma once
// The front-panel state of one voice: knob positions as fractions, switches as
// flags, the oscillator ranges and waveforms, the wheels, and the QUALITY, note
// priority and retrigger choices. A plain value, copied into every voice.
//
// The text form written by `write_text` is a stored format: it is hashed into
// the identity of AUTO GAIN curves kept in presets and saved projects. Field
// names, their order, the variant names and the number text must never change.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zt41/tuning.hpp"

namespace zt41::voice {

// Circuit cost. ULTRA plays NoCompromises, HI plays Potato; HighFidelity is
// never chosen by the engine.
enum class Quality : std::uint8_t { NoCompromises = 0, HighFidelity = 1, Potato = 2 };

// Note priority of the key lists.
enum class Priority : std::uint8_t { Low = 0, Last = 1, High = 2 };

enum class Waveform : std::uint8_t {
  Triangle = 0,
  SharkTooth = 1,
  ReverseSawtooth = 2,
  Sawtooth = 3,
  Square = 4,
  WideRectangle = 5,
  NarrowRectangle = 6,
};

// One oscillator's panel settings. Knobs are fractions, nominally 0..1; every
// consumer clamps before use.
struct OscPanel {
  tuning::Range range{};
  Waveform waveform{};
  bool on = false;     // mixer switch of this oscillator
  double volume = 0.0; // mixer VOLUME knob
  double freq = 0.0;   // FREQUENCY pot wiper position, 0.5 = centre (unused for oscillator 1)

  bool operator==(const OscPanel&) const = default;
};

// One contour generator's knobs.
struct ContourKnobs {
  double attack = 0.0;
  double decay = 0.0;
  double sustain = 0.0;

  bool operator==(const ContourKnobs&) const = default;
};

// Field order is the stored text order: do not reorder.
struct Panel {
  std::array<OscPanel, 3> osc{};
  bool osc3_control = false;
  double cutoff = 0.0;
  double emphasis = 0.0;
  double contour_amount = 0.0;
  bool keyboard_control_1 = false; // smaller tracking amount
  bool keyboard_control_2 = false; // larger tracking amount
  ContourKnobs filter_contour{};
  ContourKnobs loudness_contour{};
  double glide = 0.0;
  bool glide_on = false;
  bool decay = false;
  bool noise_on = false;
  double noise_volume = 0.0;
  bool noise_pink = false; // pink when set, white when clear
  double mod_mix = 0.0;    // oscillator 3 against noise
  bool osc_mod = false;
  bool filter_mod = false;
  bool filter_hi = false;   // filter output in its high-level mode
  double pitch_wheel = 0.0; // -1..1, 0 at rest
  double mod_wheel = 0.0;   // 0..1
  double ext_volume = 0.0;
  bool ext_on = false;
  bool a440 = false;
  double tune = 0.0; // -1..1, 0 at the centre
  Quality quality{};
  Priority priority{};
  bool retrigger = false;

  // Field-by-field; knobs compare as floats (NaN unequal, -0 equals 0).
  bool operator==(const Panel&) const = default;
};

// The panel prototype voices are built with (all knobs and switches spelled
// out; `Panel{}` is all zeros and is not this panel).
Panel default_panel() noexcept;

// Variant names used by the stored text form.
std::string_view name(Quality q) noexcept;
std::string_view name(Priority p) noexcept;
std::string_view name(Waveform w) noexcept;

// Appends the stored text form of a number: the shortest decimal that reads
// back as the same double, at least one digit after the point ("1.0"),
// scientific form below 1e-4 and from 1e16 on ("1e-5", "1.5e16"), a sign on
// every negative value including -0 ("-0.0"), "NaN", "inf", "-inf".
void write_number(std::string& out, double v);

// Appends the stored text form of a panel:
// "Panel { osc: [OscPanel { range: R8, ... }, ...], osc3_control: true, ... }".
void write_text(std::string& out, const Panel& p);

// The stored text form of a panel as a new string (off the audio thread).
std::string text(const Panel& p);

} // namespace zt41::voice
