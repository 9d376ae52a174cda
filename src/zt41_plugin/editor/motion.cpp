/*
 * Advances the animation by one tick. The window openings move first, the smoothed level follows,
 * and the running, wheel and timers are worked out from those new values, so the order of the
 * blocks matters. The state stays in the struct between calls.
 */
#include "zt41_plugin/editor/motion.hpp"

#include <algorithm>
#include <cmath>

namespace zt41_plugin::opening {

namespace {
double sane(double v) noexcept { return std::isfinite(v) && v > 0 ? v : 0.0; }
} // namespace

void Motion::step(std::uint8_t quality, double dt, double level_in) noexcept {
  dt = sane(dt);
  level_in = sane(level_in);
  // The windows change one at a time: another open window closes first.
  double* windows[3] = {&lo, &hi, &ultra};
  const std::uint8_t current = quality > 2 ? 0 : quality;
  bool others_shut = true;
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i != current && *windows[i] > 0) {
      *windows[i] = std::max(*windows[i] - dt / 1.25, 0.0);
      // Keeps the chosen window still in this step, even when the other one reaches 0 here. From
      // LO fully open to ULTRA, lo closes over 1.25 s, then ultra opens over 1.75 s.
      others_shut = false;
      break;
    }
  }
  if (others_shut) *windows[current] = std::min(*windows[current] + dt / 1.75, 1.0);

  // The level rises fast and falls slowly.
  const double tau = level_in > level ? 0.05 : 0.3;
  level += (level_in - level) * (1.0 - std::exp(-dt / tau));
  if (std::abs(level - level_in) < 0.001) level = level_in;

  const double target = (lo <= 0 || (lo >= 1 && level_in < 0.05)) ? 0.0 : 1.0;
  if (lo < 1) {
    run = target;
  } else {
    run += (target - run) * (1.0 - std::exp(-3.0 * dt));
    if (std::abs(run - target) < 0.003) run = target;
  }
  if (run > 0) {
    run_time += dt * run;
    wheel_angle = std::fmod(wheel_angle + 137.5 * dt * run, 360.0);
  }
  if (lo < 1 || run > 0.01) {
    sleep_time = 0;
  } else {
    sleep_time += dt;
  }
  if (ultra > 0 && level > 0) ultra_time += dt;
}

} // namespace zt41_plugin::opening
