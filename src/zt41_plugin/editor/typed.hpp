#pragma once
// Typed readout values: after a double click on a readout of the lower band
// the musician types a number; Enter applies it in the parameter's own unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xshell/events.hpp"
#include "zt41_plugin/editor/operated.hpp"
#include "zt41_plugin/params.hpp"

namespace zt41_plugin::editor {

// The readouts a value can be typed for, by their readout values.
namespace readout {
inline constexpr std::uint8_t VOICES = 0;
inline constexpr std::uint8_t ENTROPY = 1;
inline constexpr std::uint8_t WIDTH = 2;
inline constexpr std::uint8_t DETUNE = 3;
inline constexpr std::uint8_t DRIVE = 5;
inline constexpr std::uint8_t LEVEL = 6;
inline constexpr std::uint8_t INNER = 7;
} // namespace readout

// The parameter id of a readout ("voices", "entropy", "spread", "double",
// "drive", "level", "inner"); empty for any other value.
std::string_view typed_param_id(std::uint8_t target) noexcept;

// Appends the characters of `text` that the entry takes, each in turn: a digit
// while fewer than 3 characters other than "." are held; "-" only as the first
// character and only for LEVEL; "." when none is held yet and fewer than 3
// characters other than "." are held.
void type_text(std::string& typed, std::uint8_t target, std::string_view text);

// What a key does to a typed value (key downs only; a key up changes nothing).
enum class TypedStep : std::uint8_t {
  Typing,  // the entry goes on (the text may have changed)
  Dropped, // Escape: the entry ends without effect
  Apply,   // Enter: the entry ends and its text is applied
};
TypedStep typed_key(std::string& typed, std::uint8_t target, const xshell::KeyEvent& event);

// The normalized value a typed text gives for a readout: the text read as a
// decimal number (none when it does not read or is not finite); VOICES
// rounded (halves away from zero) and clamped to 2..10; every other readout
// in its parameter's own unit; then normalized through the parameter's range
// and clamped to 0..1. None for a readout without a parameter.
std::optional<float> typed_normalized(const params::Zt41Params& params, std::uint8_t target,
                                      std::string_view text);

// Applies a typed text: one complete gesture on the control with the
// readout's id through its `Operated`. False when nothing was set.
bool apply_typed(const params::Zt41Params& params, const FreqKnobs& knobs, GuiContext& context,
                 std::uint8_t target, std::string_view text);

} // namespace zt41_plugin::editor
