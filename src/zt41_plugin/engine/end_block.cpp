// End of block, silence and reset completion: lane meters, the release check,
// the overload hold, MONO silence detection, and finishing all sound off once
// the output has faded out.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {

void Engine::settle() noexcept {
  if (!reset_pending || fade != 0.0) return;
  const bool stacked = poly() || unison();
  bool failed = false;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    Slot& s = lanes[i];
    if (!s.restore) continue;
    if (stacked && s.held) {
      s.restore = false;
      continue;
    }
    bool restored = false;
    {
      std::unique_lock lock(s.lane->lock, std::try_to_lock);
      if (lock) restored = restore(i, s.lane->playing);
    }
    if (!restored) {
      failed = true;
      continue;
    }
    s.restore = false;
    if (stacked) {
      s.sounding = false;
      s.peak = 0.0;
    }
  }
  if (failed && static_cast<double>(reset_clock) < 0.1 * rate) return;
  reset_pending = false;
  for (Slot& s : lanes) s.restore = false;
}

float Engine::end_block(std::size_t n) noexcept {
  const double block = static_cast<double>(n);
  // 1-2. MONO silence: 50 ms of quiet output from a lane at rest whose settle
  // values have not moved.
  if (mono() && !silent) {
    bool rest = false;
    std::array<double, 6> values{};
    if (!lanes.empty()) {
      std::unique_lock lock(lanes[0].lane->lock, std::try_to_lock);
      if (lock) {
        const Playing& p = lanes[0].lane->playing;
        rest = p.at_rest();
        values = p.settle_values();
      }
    }
    const double peak = output_peak;
    output_peak = 0.0;
    if (peak < 1e-6 && rest) {
      if (quiet_count == 0) snapshot = values;
      quiet_count += n;
      if (quiet_count >= window) {
        bool still = true;
        for (std::size_t k = 0; k < values.size(); ++k) still = still && std::fabs(values[k] - snapshot[k]) <= 1e-6;
        silent = still;
        quiet_count = 0;
      }
    } else {
      quiet_count = 0;
    }
  }

  // 3-4. Overload, release check and meters.
  const std::size_t h = unison() && !held_keys.empty() ? unison_count() : 0;
  double overload = 0.0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    Slot& s = lanes[i];
    {
      std::unique_lock lock(s.lane->lock, std::try_to_lock);
      if (lock) {
        const double m = s.lane->playing.take_overload_max();
        if (m > overload) overload = m;
      }
    }
    if (s.sounding && !s.held && s.peak < 1e-6 && i >= h) s.sounding = false;
    if (i < LANES) meters[i] = std::isfinite(s.peak) ? static_cast<float>(std::min(s.peak, 3.0e38)) : 0.0f;
    s.peak = 0.0;
  }

  // 5. The overload hold falls by 1/e in 50 ms.
  double decay = std::exp(-block / (0.05 * rate));
  if (!std::isfinite(decay)) decay = 0.0;
  const auto fresh = static_cast<float>(std::min(overload, 1.0));
  overload_hold = std::max(static_cast<float>(static_cast<double>(overload_hold) * decay), fresh);
  return overload_hold;
}

} // namespace zt41_plugin::engine
