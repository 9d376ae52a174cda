#include "zt41_plugin/editor/pointer.hpp"

#include <algorithm>
#include <cmath>

#include "zt41_panel/controls.hpp"
#include "zt41_plugin/snapshot.hpp"

namespace zt41_plugin::editor {

namespace controls = zt41_panel::controls;

bool is_double(std::optional<Instant> previous, Instant now) noexcept {
  return previous && now >= *previous && now - *previous < DOUBLE_PRESS;
}

bool past_slop(double dx, double dy) noexcept { return std::abs(dx) + std::abs(dy) > CLICK_SLOP; }

float pitch_rest(std::size_t control, float value) noexcept {
  if (control >= controls::count || controls::table[control].id != "pitch_wheel") return value;
  return std::abs(value - 0.5f) <= 0.04f ? 0.5f : value;
}

bool is_switch(std::size_t control) noexcept {
  if (control >= controls::count) return false;
  const auto kind = controls::table[control].kind;
  return kind == controls::Kind::Rocker || kind == controls::Kind::Lever;
}

bool operable(const params::Zt41Params& params, std::size_t control) noexcept {
  if (control >= controls::count) return false;
  const std::string_view id = controls::table[control].id;
  if (id == "double") return params.doubled.value();
  if (id == "voices") {
    const auto c = snapshot::controls(params);
    return c.poly || c.unison || (!params.doubled.value() && c.width > 0.0);
  }
  return true;
}

int wheel_step(const xshell::WheelScrolled& wheel, double& accumulator) noexcept {
  const double d = std::isfinite(wheel.dy) ? wheel.dy : 0.0;
  if (wheel.unit == xshell::WheelScrolled::Unit::Lines) return d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
  accumulator += d;
  if (std::abs(accumulator) < WHEEL_PIXELS) return 0;
  const int step = accumulator > 0.0 ? 1 : -1;
  accumulator = 0.0;
  return step;
}

int wheel_lines(const xshell::WheelScrolled& wheel, double pixels_per_line, double& rest) noexcept {
  double lines = std::isfinite(wheel.dy) ? wheel.dy : 0.0;
  if (wheel.unit == xshell::WheelScrolled::Unit::Pixels)
    lines = pixels_per_line > 0.0 && std::isfinite(pixels_per_line) ? lines / pixels_per_line : 0.0;
  if (!std::isfinite(rest) || (lines > 0.0 && rest < 0.0) || (lines < 0.0 && rest > 0.0)) rest = 0.0;
  rest += lines;
  // A wheel never turns by more lines than an int holds; bound before converting.
  const double whole = std::trunc(std::clamp(rest, -1e6, 1e6));
  rest -= whole;
  return static_cast<int>(whole);
}

std::optional<zt41_panel::interact::PanelHit> panel_hit(const zt41_panel::art::Layout& layout, bool tall,
                                                        double visible_height, double x, double y) noexcept {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (!tall) {
    if (y < 0.0 || !(y < visible_height)) return std::nullopt;
    if (x >= 3064.0 && y >= visible_height - 44.0) return zt41_panel::interact::PanelHit::resize_corner();
    if (y >= 1041.0) return std::nullopt;  // below the compact face
  }
  return zt41_panel::interact::hit(layout, x, y);
}

std::uint8_t band_learnable(std::uint8_t group, std::size_t index) noexcept {
  switch (group) {
  case 0: return index == 2 ? 1 : 0;
  case 1: return 2;
  case 2: return 3;
  default: return 4;
  }
}

std::string_view readout_param_id(zt41_panel::strip::Readout readout) noexcept {
  using zt41_panel::strip::Readout;
  switch (readout) {
  case Readout::Voices: return "voices";
  case Readout::Entropy: return "entropy";
  case Readout::Width: return "spread";
  case Readout::Detune: return "double";
  case Readout::AutoGain: return "auto_gain";
  case Readout::Drive: return "drive";
  case Readout::Level: return "level";
  case Readout::Inner: return "inner";
  }
  return {};
}

std::optional<float> switch_readout_click(float v, float& remembered) noexcept {
  if (std::isnan(v)) return std::nullopt;
  if (v > 0.0f) {
    remembered = v;
    return 0.0f;
  }
  return remembered;
}

} // namespace zt41_plugin::editor
