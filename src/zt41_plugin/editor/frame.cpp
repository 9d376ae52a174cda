// The frame composition of the open editor: the per-frame snapshots of the
// main panel, the lower band and the drawer, the three renderers, and the one
// frame they are pasted into, with its damage list.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zt41_panel/controls.hpp"
#include "zt41_plugin/editor/panel_window.hpp"

namespace zt41_plugin::editor {

std::uint32_t round_u32(double v) noexcept {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::floor(v + 0.5));
}

std::uint32_t logical_height(std::uint32_t width, bool tall) noexcept {
  return round_u32((tall ? TALL_HEIGHT : COMPACT_HEIGHT) * width / FACE_WIDTH);
}

std::string decibel_text(double db) {
  if (!std::isfinite(db) || std::abs(db) < 0.05) return "0.0";
  char text[32];
  if (std::abs(db) < 9.95) {
    std::snprintf(text, sizeof text, "%.1f", std::round(db * 10) / 10);
  } else if (std::abs(db) < 1e9) {
    std::snprintf(text, sizeof text, "%.0f", std::round(db));
  } else {
    std::snprintf(text, sizeof text, "%s", db < 0 ? "-999999999" : "999999999");
  }
  return text;
}

std::string detune_text(double detune) {
  if (!std::isfinite(detune)) detune = 0;
  detune = std::clamp(detune, -1e6, 1e6);
  const double d = std::round(detune * 1000) / 10;
  char text[32];
  if (d == std::floor(d)) {
    std::snprintf(text, sizeof text, "%.0f", d);
  } else {
    std::snprintf(text, sizeof text, "%.1f", d);
  }
  return text;
}

double auto_gain_correction(double drive_db, const std::array<float, 4>& saved) noexcept {
  if (!std::isfinite(drive_db)) return 0;
  const double x = std::max(std::min(drive_db, 24.0), 0.0) / 6;
  const std::array<double, 5> points{0, saved[0], saved[1], saved[2], saved[3]};
  const auto i = static_cast<std::size_t>(std::min(std::floor(x), 3.0));
  const double a = std::isfinite(points[i]) ? points[i] : 0;
  const double b = std::isfinite(points[i + 1]) ? points[i + 1] : 0;
  return a + (b - a) * (x - static_cast<double>(i));
}

double meter_position(float peak) noexcept {
  if (!std::isfinite(peak) || peak <= 0) return 0;
  return std::clamp((20 * std::log10(static_cast<double>(peak)) + 42) / 42, 0.0, 1.0);
}

bool snaps_to_centre(std::size_t control, double value) noexcept {
  if (control != 44 && control != 45) return false;
  if (zt41_panel::controls::table[control].flag != 1) return false;
  return std::abs(value - 0.5) <= 0.04;
}

double drawer_reveal(bool open, std::optional<std::chrono::nanoseconds> since_slide) noexcept {
  const double slide = std::chrono::duration<double>(DRAWER_SLIDE).count();
  if (!since_slide || std::chrono::duration<double>(*since_slide).count() >= slide) return open ? 1 : 0;
  const double elapsed = std::max(std::chrono::duration<double>(*since_slide).count(), 0.0);
  const double x = 1 - std::min(elapsed / slide, 1.0);
  const double e = 1 - x * x;
  return open ? e : 1 - e;
}

std::vector<learning::SizeEntry> size_entries(std::optional<std::pair<std::uint32_t, std::uint32_t>> usable,
                                              bool tall) {
  static constexpr std::array<std::pair<const char*, double>, 5> table{
      {{"75%", 0.75}, {"100%", 1.0}, {"125%", 1.25}, {"150%", 1.5}, {"200%", 2.0}}};
  std::vector<learning::SizeEntry> entries;
  for (const auto& [label, factor] : table) {
    const std::uint32_t width = std::clamp(round_u32(factor * 1380), 860u, 3108u);
    const bool fits =
        !usable || (usable->first >= width && usable->second >= logical_height(width, tall));
    entries.push_back({label, width, fits});
  }
  std::uint32_t fit = 1380;
  if (usable) {
    const double w = 0.8 * usable->first;
    const double v = 0.8 * usable->second * FACE_WIDTH / TALL_HEIGHT;
    fit = std::clamp(round_u32(std::min(w, v)), 860u, 3108u);
  }
  entries.push_back({"FIT TO SCREEN", fit, true});
  return entries;
}

} // namespace zt41_plugin::editor
