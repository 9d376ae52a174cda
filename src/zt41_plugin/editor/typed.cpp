/*
 * Turns key presses into a short number text, and that text into a parameter change. `typed_key`
 * edits a string its caller owns and answers with what should happen to the entry; nothing here
 * keeps state between calls. `apply_typed` takes the finished text, gets a normalized value from
 * `typed_normalized` and sets it on the control with the same parameter id.
 */
#include "zt41_plugin/editor/typed.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "zt41_panel/controls.hpp"
#include "zt41_plugin/editor/pointer.hpp"

namespace zt41_plugin::editor {

namespace {

// Characters held other than the decimal point.
std::size_t figures(const std::string& typed) {
  // A minus counts as a figure: for LEVEL, "-12.5" is held as "-12", since the sign and two digits
  // fill the three places and the point and the 5 are refused.
  return typed.size() - static_cast<std::size_t>(std::count(typed.begin(), typed.end(), '.'));
}

std::optional<double> read_number(std::string_view text) {
  double v = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::fixed);
  // The whole text must be read: "5." gives 5, but an empty entry, a lone "-" or a lone "." gives
  // none.
  if (ec != std::errc{} || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

} // namespace

std::string_view typed_param_id(std::uint8_t target) noexcept {
  // The typed targets are the readout values, except AUTO GAIN's switch.
  if (target > readout::INNER || target == 4) return {};
  // The cast needs the `readout` constants to keep the same numbers as `strip::Readout`.
  return readout_param_id(static_cast<zt41_panel::strip::Readout>(target));
}

void type_text(std::string& typed, std::uint8_t target, std::string_view text) {
  // Only ASCII characters are ever taken, so the text is walked byte by byte:
  // the bytes of a multi-byte character are all above 127 and ignored.
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (figures(typed) < 3) typed.push_back(c);
    } else if (c == '-') {
      if (typed.empty() && target == readout::LEVEL) typed.push_back(c);
    } else if (c == '.') {
      if (typed.find('.') == std::string::npos && figures(typed) < 3) typed.push_back(c);
    }
  }
}

TypedStep typed_key(std::string& typed, std::uint8_t target, const xshell::KeyEvent& event) {
  if (!event.down) return TypedStep::Typing;
  // A named key returns from the switch, so its text never reaches the entry.
  if (event.key.named) {
    switch (*event.key.named) {
    case xshell::NamedKey::Backspace:
      if (!typed.empty()) typed.pop_back();
      return TypedStep::Typing;
    case xshell::NamedKey::Escape: return TypedStep::Dropped;
    case xshell::NamedKey::Enter: return TypedStep::Apply;
    default: return TypedStep::Typing;
    }
  }
  type_text(typed, target, event.key.text);
  return TypedStep::Typing;
}

std::optional<float> typed_normalized(const params::Zt41Params& params, std::uint8_t target,
                                      std::string_view text) {
  const std::string_view id = typed_param_id(target);
  if (id.empty()) return std::nullopt;
  const auto param = params.find(id);
  const auto number = read_number(text);
  if (!param || !number) return std::nullopt;
  double plain = *number;
  // So 2.5 gives 3 voices, 0 gives 2 and 99 gives 10.
  if (target == readout::VOICES) plain = std::clamp(std::round(plain), 2.0, 10.0);
  // Beyond what a float holds the range still clamps it to its end.
  plain = std::clamp(plain, -1e30, 1e30);
  const float normalized = param->preview_normalized(static_cast<float>(plain));
  // The negated test also catches NaN, which fails every comparison, and turns it into 0.
  if (!(normalized >= 0.0f)) return 0.0f;
  return std::min(normalized, 1.0f);
}

bool apply_typed(const params::Zt41Params& params, const FreqKnobs& knobs, GuiContext& context,
                 std::uint8_t target, std::string_view text) {
  // Every step that can fail comes before `set_once`, so a refused text starts no gesture.
  const auto normalized = typed_normalized(params, target, text);
  if (!normalized) return false;
  const auto index = zt41_panel::controls::index(typed_param_id(target));
  if (!index) return false;
  const auto control = operated(params, knobs, *index);
  if (!control) return false;
  set_once(*control, context, *normalized);
  return true;
}

} // namespace zt41_plugin::editor
