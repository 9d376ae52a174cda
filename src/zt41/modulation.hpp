#pragma once
// The modulation source: a transistor amplifier that sums oscillator 3 and the
// noise through the MODULATION MIX pot, linearised at 65 pot positions into a
// transfer table; and the modulation wheel's measured resistance law, with the
// map from a MIDI modulation-wheel value onto the panel's wheel position.
#include <array>
#include <expected>

#include "zt41/mna.hpp"

namespace zt41::modulation {

// The amplifier linearised at one MOD MIX position.
struct MixTransfer {
  double offset;            // output voltage with both inputs at 0 V
  double noise_gain;        // output change per volt at the noise input
  double osc3_gain;         // output change per volt at the oscillator-3 input
  double output_resistance; // ohms

  bool operator==(const MixTransfer&) const = default;
};

// Positions j / 64 for j = 0..64.
inline constexpr std::size_t TRANSFER_POINTS = 65;
using TransferTable = std::array<MixTransfer, TRANSFER_POINTS>;

// The amplifier's netlist at MOD MIX position x (clamped to 0..1): 12 nodes,
// nodes 0..4 driven (ground, +10 V, -10 V, noise input, oscillator-3 input),
// output at node 11; the rails are set, both inputs at 0 V.
mna::Circuit mix_network(double x);

// Output node of `mix_network`.
inline constexpr std::size_t MIX_OUTPUT = 11;

// The amplifier at MOD MIX position x (clamped to 0..1), from DC operating
// points; the solver's error when one does not converge. Builds a circuit:
// not for the audio thread.
std::expected<MixTransfer, mna::NoConvergence> transfer(double x);

// `transfer` at j / 64 for j = 0..64; the first error ends it.
std::expected<TransferTable, mna::NoConvergence> transfer_table();

// One point of a wheel law: position 0..1 and resistance in ohms.
struct WheelPoint {
  double x;
  double r;
};
using WheelTable = std::array<WheelPoint, 4>;

// The modulation wheel pot, measured.
inline constexpr WheelTable MOD_WHEEL{{{0.25, 29.5}, {0.5, 95.1}, {0.75, 349}, {1, 685}}};
// The reference response a MIDI modulation wheel reproduces.
inline constexpr WheelTable MIDI_REFERENCE{
    {{32.0 / 127.0, 46.3}, {64.0 / 127.0, 97.8}, {96.0 / 127.0, 261}, {1, 685}}};

// Resistance (ohms) of a four-point wheel law at x (clamped to 0..1): a third
// of the audio taper below the first point (normalised to its value there),
// geometric joins between points, the last value beyond the last point.
double through(const WheelTable& table, double x) noexcept;

// The modulation wheel's resistance at panel position x (ohms).
double mod_wheel_r(double x) noexcept;

// The wheel's nominal law: 1200 × (81^(x/3) − 1) / (81^(1/3) − 1) ohms.
double mod_wheel_r_drawn(double x) noexcept;

// Panel wheel position 0..1 for a MIDI modulation-wheel value m (clamped to
// 0..1): the position whose wheel resistance equals the reference response at
// m; 1 gives 1.
double midi_wheel(double m) noexcept;

} // namespace zt41::modulation
