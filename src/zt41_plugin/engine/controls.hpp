#pragma once
// The engine's input snapshot and the LOCK level trim. The plug-in core fills
// a `Controls` from its parameters at the start of every block and hands it to
// `Engine::set`, which compares it field by field with the stored one.
#include <array>
#include <cstdint>

#include "zt41/panel.hpp"

namespace zt41_plugin::engine {

struct Controls {
  double volume = 1.0;     // VOLUME knob fraction (knob / 10)
  double bend_range = 2.0; // MIDI bend range, semitones (0..8.07)
  std::uint64_t voices = 4;
  double entropy = 0.05;   // ENTROPY fraction (0.05 = 5 %)
  double width = 0.0;      // WIDTH fraction
  double inner = 0.0;      // INNER fraction
  double detune = 0.0;     // DOUBLE detune fraction; 0 when DOUBLE is off
  double drive = 0.0;      // DRIVE, dB (0..24)
  double level = 0.0;      // LEVEL, dB (-30..12)
  double feedback = 0.0;   // FEEDBACK amount after its law
  zt41::voice::Panel panel = zt41::voice::default_panel(); // quality left at 0
  bool main_output = true;
  bool active = true; // the host's bypass is off
  bool poly = false;
  bool center = false; // CENTER placement; clear is EVEN
  bool unison = false; // wins over poly
  bool auto_gain = true;
  bool lock = false;
  bool lo = false;
  bool ultra = false; // HI is neither lo nor ultra

  bool operator==(const Controls&) const = default;
};

// The output gain chain: MAIN OUTPUT pot at VOLUME, LOCK trim, UNISON and
// DOUBLE share, LEVEL (dB, clamped to -30..12; not finite: 0 dB).
double output_gain(const Controls& c) noexcept;

// The AUTO GAIN make-up factor for DRIVE `drive_db` from the four correction
// values (dB at DRIVE 6, 12, 18 and 24 dB), interpolated from 0 dB at DRIVE 0;
// 1 when AUTO GAIN is off, DRIVE is not positive and finite, or a damaged curve
// would give a non-finite factor (it never silences the output).
double makeup(bool auto_gain, double drive_db, const std::array<float, 4>& db) noexcept;

// The level trim that offsets the rise of oscillators LOCK makes identical:
// (coherent / incoherent power)^-0.34 over the audible oscillators, 1 when
// nothing adds coherently.
double lock_trim(const zt41::voice::Panel& panel) noexcept;

} // namespace zt41_plugin::engine
