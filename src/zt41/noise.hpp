#pragma once
// The noise generator: a noise junction followed by three transistor
// amplifier stages with their coupling and colouring networks, with three
// outputs (first stage, second stage, and the last, pink-coloured, stage).
// The circuit is linear around its operating point: it is linearised once and
// run as a discrete linear system driven by Gaussian white noise at the
// junction. Two models are held: one at four times the rate with the
// transistors' series resistances, and a cheaper one at the base rate without
// them (quality Potato).
//
// Units: volts, ohms, seconds; noise density in V/sqrt(Hz).
// Thread: stepped by one thread at a time; nothing allocates after
// construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "zt41/devices.hpp"
#include "zt41/linear.hpp"
#include "zt41/mna.hpp"
#include "zt41/panel.hpp"
#include "zt41/resample.hpp"

namespace zt41::noise {

// The noise source's random generator: one 32-bit output (PCG32, xorshift-high
// then a random rotation of the old state) and the step of its 64-bit state.
constexpr std::uint32_t next_random(std::uint64_t& state) noexcept {
  const std::uint64_t old = state;
  state = old * 6364136223846793005u + 1442695040888963407u;
  const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
  const auto rot = static_cast<std::uint32_t>(old >> 59u);
  return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Component values of the noise circuit.
struct NoiseCircuit {
  double emitter_r = 1250;  // first-stage emitter resistance (ohms)
  double junction_v = 7.5;  // junction node above the -10 V rail (V)
  double junction_r = 1000; // junction resistance (ohms)

  bool operator==(const NoiseCircuit&) const = default;
};

// Resistances (ohms) on the three outputs; a value that is not finite means
// no load.
using Loads = std::array<double, 3>;

// The transistor model of the 4x model and of the base-rate model (no series
// resistances).
devices::Bjt oversampled_transistor() noexcept;
devices::Bjt base_rate_transistor() noexcept;

// Nodes of the circuit.
inline constexpr std::size_t NODES = 26;
inline constexpr std::size_t JUNCTION = 3;
inline constexpr std::array<std::size_t, 3> OUTPUT_NODES{11, 18, 24};

// The circuit at its DC operating point.
std::expected<mna::Circuit, mna::NoConvergence> circuit_with(const NoiseCircuit& record,
                                                             const Loads& loads,
                                                             const devices::Bjt& model);

// A linearised noise circuit: its small-signal model with the junction as
// input, which unknown each of the 26 nodes is, and the unknowns of the three
// outputs.
struct Model {
  linear::SmallSignal small;
  std::array<std::optional<std::size_t>, NODES> table{};
  std::array<std::size_t, 3> outputs{};
};

class Noise {
public:
  static std::expected<Model, mna::NoConvergence> model_with(const NoiseCircuit& record,
                                                             const Loads& loads,
                                                             const devices::Bjt& model);

  // Both models for `rate` Hz, the generator seeded with `seed`; amplitude 0.
  static std::expected<Noise, mna::NoConvergence> make(const NoiseCircuit& record,
                                                       const Loads& loads, std::uint64_t seed,
                                                       double rate);

  // The base-rate model for Potato, the 4x model otherwise; switching keeps
  // the states of the nodes both models share.
  void set_quality(voice::Quality q) noexcept;
  // One sample: the three output deviations from the operating point (V).
  std::array<double, 3> tick() noexcept;
  // One standard normal value from the generator.
  double gaussian() noexcept;
  // Restarts the generator from `seed` as `make` seeds it (no spare value).
  void seed(std::uint64_t seed) noexcept;

  // Owner-written: noise density (V/sqrt(Hz)), per-step amplitude (V), and
  // new loads with their flag (applied at most once per 64 samples, 512 in
  // reduced mode).
  double density = 0;
  double amplitude = 0;
  Loads new_loads{};
  bool loads_changed = false;

  // The model in use and its discrete form.
  const Model& model() const noexcept { return model_; }
  const linear::Discrete& discrete() const noexcept { return discrete_; }
  const Loads& loads() const noexcept { return loads_; }
  unsigned step_factor() const noexcept { return factor_; }
  bool reduced() const noexcept { return reduced_; }
  double rate() const noexcept { return rate_; }

private:
  Noise() = default;

  bool has_spare_ = false;
  double spare_ = 0;
  std::uint64_t state_ = 0;
  Model model_{};
  linear::Discrete discrete_{};
  Model spare_model_{};
  linear::Discrete spare_discrete_{};
  std::vector<resample::Decimator> decimators_{};
  // (4x unknown, base-rate unknown) of every node both models solve.
  std::vector<std::pair<std::size_t, std::size_t>> common_{};
  NoiseCircuit record_{};
  Loads loads_{};
  double rate_ = 0;
  std::uint64_t load_counter_ = 64;
  unsigned factor_ = 4;
  bool reduced_ = false;
};

} // namespace zt41::noise
