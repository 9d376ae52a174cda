#pragma once
// The QUALITY window's animation: which of the three windows is open, the
// smoothed output level, and the hamster's running, wheel and sleep. Stepped
// by the frame composition on meter ticks (at most 30 times a second).
#include <cstdint>

namespace zt41_plugin::opening {

struct Motion {
  double lo = 0;           // opening of the LO window, 0..1
  double hi = 0;           // opening of the HI window, 0..1
  double ultra = 0;        // opening of the ULTRA window, 0..1
  double level = 0;        // smoothed output level, 0..1
  double run = 0;          // how much the hamster runs, 0..1
  double run_time = 0;     // accumulated running time, seconds
  double wheel_angle = 0;  // degrees, 0..360
  double sleep_time = 0;   // seconds since the hamster stopped, LO fully open
  double ultra_time = 0;   // seconds the ULTRA window has been open with sound

  // Advances by dt seconds for quality 0 (LO), 1 (HI) or 2 (ULTRA) and the
  // output level 0..1. A non-finite or negative dt or level counts as 0.
  void step(std::uint8_t quality, double dt, double level_in) noexcept;

  friend bool operator==(const Motion&, const Motion&) = default;
};

} // namespace zt41_plugin::opening
