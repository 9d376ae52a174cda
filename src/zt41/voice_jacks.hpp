#pragma once
// The per-sample records that flow between the parts of a circuit-level
// voice: `Jacks`, what the engine hands the voice for one sample, and
// `ControlOutputs`, what the control part (contours and noise) gives the
// oscillator bank for one sample. Plain values; nothing here allocates.
#include <array>
#include <cstdint>
#include <optional>

namespace zt41::voice {

// One sample's inputs from the engine. The engine leaves the three optional
// inputs empty and `contour_flag` zero.
struct Jacks {
  // Oscillator control input (V into the oscillators' 50.5 kohm bias input);
  // empty: the bias input rests at 0.06688963210702349 V.
  std::optional<double> osc_cv{};
  // Filter control input (V into the filter control sum through 100 kohm);
  // empty: 0 V.
  std::optional<double> filter_cv{};
  // Loudness control input: drives the VCA's bias input directly, in place of
  // its 10 V source through 33 kohm.
  std::optional<double> loudness_cv{};
  double external = 0.0;                 // external-input sample, full scale +-1
  std::array<double, 3> osc_drift{};      // per-oscillator drift, cents
  double filter_drift = 0.0;              // V, applied x 0.98 into the filter control sum
  std::uint8_t contour_flag = 0;          // passed to the contour generators with the gate

  bool operator==(const Jacks&) const = default;
};

// One sample's control outputs: the two contour voltages and the noise
// source's three outputs (deviations from its operating point), in volts.
struct ControlOutputs {
  double filter = 0.0;
  double loudness = 0.0;
  std::array<double, 3> noise{};

  bool operator==(const ControlOutputs&) const = default;
};

} // namespace zt41::voice
