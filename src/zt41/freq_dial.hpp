#pragma once
// The FREQUENCY pots of oscillators 2 and 3: the measured law between wiper
// position (0..1, 0.5 = centre) and detune in semitones, and the two ways a
// knob position is turned into a wiper position: a linear ±7.5 semitone scale,
// or the instrument's printed dial marks.
#include <cstdint>

namespace zt41::freq_dial {

enum class Pot : std::uint8_t {
  Osc2 = 0, // oscillator 2's pot
  Osc3 = 1, // oscillator 3's pot
};

// Detune in semitones at a wiper position (clamped to 0..1).
double semitones(Pot pot, double wiper) noexcept;

// Wiper position 0..1 giving a detune in semitones; a detune beyond the pot's
// ends gives exactly 0 or 1.
double wiper(Pot pot, double semitones) noexcept;

// Wiper position for a knob position 0..1 (clamped): semitone mode when
// `dial` is false, printed-dial mode when true.
double wiper_at(Pot pot, bool dial, double knob) noexcept;

// Knob position for a wiper position 0..1 (clamped); the inverse of wiper_at.
double knob_at(Pot pot, bool dial, double wiper) noexcept;

} // namespace zt41::freq_dial
