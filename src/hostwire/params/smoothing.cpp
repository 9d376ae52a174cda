/*
 * Turns a smoothing time into a step count, then into a per-sample step; step_for divides by the
 * count, so it must be above zero.
 */
#include "hostwire/params/smoothing.hpp"

#include <cmath>

namespace hostwire::params::smoothing::detail {

std::uint32_t step_count(float sample_rate, float ms) noexcept {
  const double steps = std::round(static_cast<double>(sample_rate) * ms / 1000.0);
  if (!(steps > 0.0)) return 0;  // negative or NaN
  // Capped first, as casting a double beyond the range is undefined.
  if (steps >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(steps);
}

float step_for(SmoothingMode::Kind kind, float current, float target, std::uint32_t steps) noexcept {
  switch (kind) {
  case SmoothingMode::Kind::Linear: return (target - current) / static_cast<float>(steps);
  case SmoothingMode::Kind::Logarithmic: {
    const float ratio = target / current;
    return static_cast<float>(std::pow(static_cast<double>(ratio), 1.0 / steps));
  }
  case SmoothingMode::Kind::Exponential:
    // Multiplied together `steps` times this gives 1e-4; with 4 steps it is 0.1.
    return static_cast<float>(std::pow(1e-4, 1.0 / steps));
  case SmoothingMode::Kind::None:
  case SmoothingMode::Kind::RateScaled: break;
  }
  return 0.0f;
}

} // namespace hostwire::params::smoothing::detail
