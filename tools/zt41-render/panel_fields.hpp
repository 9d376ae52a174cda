#pragma once
// Setting one field of a voice panel by its field name, for the command
// line: top-level fields as named ("cutoff", "glide_on", "priority"),
// oscillator fields as "osc1.range" .. "osc3.freq", contour knobs as
// "filter_contour.attack" or "loudness_contour.sustain". Knobs take decimal
// numbers, flags "true" or "false", enumerations their variant names.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zt41/panel.hpp"

namespace zt41_render {

// Sets `field` of `panel` from `value`. An unknown field or a value that does
// not parse is an error naming it; the panel is then left unchanged.
std::expected<void, std::string> set_panel_field(zt41::voice::Panel& panel, std::string_view field,
                                                 std::string_view value);

// The whole of `text` read as a finite decimal number; none otherwise.
std::optional<double> finite_number(std::string_view text);

// Every field name `set_panel_field` accepts, in the panel's order.
std::vector<std::string_view> panel_field_names();

} // namespace zt41_render
