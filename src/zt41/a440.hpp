#pragma once
// The A-440 reference tone: one period synthesised once from 24 measured
// harmonics into a table, played by a phase accumulator, shaped at switch-on
// by the measured 300 ms settling of its gain and DC level. Output in volts.
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace zt41::a440 {

#include "zt41/a440_switch_on.inc"

// Level (volts) and gain once the switch-on settling is over (from 299 ms on).
inline constexpr double SETTLED_LEVEL = 7.453326216;
inline constexpr double SETTLED_GAIN = 1.0;

// Points per period; the table holds one more, closing the period.
inline constexpr std::size_t PERIOD_POINTS = 2048;

// One period of the tone (unit amplitude scale of the measured spectrum),
// entry j at phase j / 2048; built once per process.
const std::array<double, PERIOD_POINTS + 1>& period_table();

class A440 {
public:
  // rate: sample rate in Hz (positive).
  explicit A440(double rate);

  // One sample of the tone for the switch position (volts); exactly 0 while
  // off. Switching on restarts the settling and the phase at 0. Audio thread.
  double tick(bool on) noexcept {
    if (!on) {
      running_ = false;
      return 0.0;
    }
    if (!running_) {
      running_ = true;
      elapsed_ = 0.0;
      phase_ = 0.0;
    }
    double gain = SETTLED_GAIN;
    double level = SETTLED_LEVEL;
    const double b = elapsed_ / 0.001;
    if (b >= 0.0 && b < 299.0) {
      const double fb = std::floor(b);
      const auto i = static_cast<std::size_t>(fb);
      const double w = b - fb;
      gain = SWITCH_ON_GAIN[i] + w * (SWITCH_ON_GAIN[i + 1] - SWITCH_ON_GAIN[i]);
      level = SWITCH_ON_LEVEL[i] + w * (SWITCH_ON_LEVEL[i + 1] - SWITCH_ON_LEVEL[i]);
    }
    const double x = phase_ * static_cast<double>(PERIOD_POINTS);
    double fx = std::floor(x);
    if (!(fx >= 0.0)) fx = 0.0; // also NaN: no float-to-int conversion of it
    if (fx > 2047.0) fx = 2047.0;
    const auto j = static_cast<std::size_t>(fx);
    const double wave = (*table_)[j] + (x - fx) * ((*table_)[j + 1] - (*table_)[j]);

    phase_ += increment_;
    if (phase_ >= 1.0) phase_ -= 1.0;
    elapsed_ += time_step_;
    return level + gain * wave;
  }

  double phase() const noexcept { return phase_; }
  double increment() const noexcept { return increment_; }

private:
  const std::array<double, PERIOD_POINTS + 1>* table_;
  double phase_ = 0.0;     // 0 <= phase < 1
  double increment_;       // 440 / rate
  double elapsed_ = 0.0;   // seconds since switch-on
  double time_step_;       // 1 / rate, seconds
  bool running_ = false;
};

} // namespace zt41::a440
