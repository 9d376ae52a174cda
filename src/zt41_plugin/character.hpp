#pragma once
// Per-voice drift, the instrument's ENTROPY: each lane (and each DOUBLE twin)
// wanders slightly in pitch per oscillator and in filter cutoff. A fixed part
// drawn once, a slow random walk (time constant 4 s, refreshed every 64
// calls) and a 30 Hz jitter per oscillator. Six fixed tolerance values per
// lane move six panel knobs when the engine derives the lane's panel.
//
// Threading: a plain value owned by its lane; `offsets` runs once per sample
// on whichever thread plays the lane and allocates nothing.
#include <array>
#include <cstdint>
#include <limits>

namespace zt41_plugin::character {

class Character {
public:
  // From a seed word, the lane's term (0 for lane 0, (j + 1) << 48 for lane j)
  // and the lane's index; draws fixed, tolerance and slow values in that order.
  Character(std::uint64_t seed, std::uint64_t lane_term, std::uint64_t index) noexcept;

  // One standard normal deviate (Box-Muller, cosine branch): two generator
  // steps.
  double normal() noexcept;

  // Three oscillator offsets and the filter value, each proportional to
  // `amount`, for one sample at `rate` Hz.
  std::array<double, 4> offsets(double amount, double rate) noexcept;

  std::array<double, 4> slow{};
  std::array<double, 6> tolerance{};
  std::array<double, 4> fixed{};
  std::array<double, 3> jitter{};
  std::uint64_t state = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 3;
  double rate = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t countdown = 0;

private:
  // One xorshift64* step: the output word.
  std::uint64_t step() noexcept;
  // One step as a centred uniform in -0.5..0.5.
  double centred() noexcept;

  double a_ = 0.0, b_ = 0.0, c_ = 0.0, d_ = 0.0;
};

} // namespace zt41_plugin::character
