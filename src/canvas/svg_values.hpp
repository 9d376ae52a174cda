// Internal: SVG attribute values (numbers, lengths, colours, paints,
// transforms, path data).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"
#include "canvas/svg_tree.hpp"

namespace canvas::svg {

bool is_space(char c);
std::string_view trim(std::string_view s);
// Reads a number at the front of s (after spaces and, when `comma` is set, one
// optional comma); advances s past it. Empty for no number or a non-finite one.
std::optional<double> take_number(std::string_view& s, bool comma = true);
// A whole value that is one number.
std::optional<double> number(std::string_view s);
// Numbers separated by spaces and/or commas, up to the first fault.
std::vector<double> number_list(std::string_view s);

enum class Axis { X, Y, Other };

// The box percentages refer to (the view box).
struct Viewport {
  double w = 100, h = 100;
  double along(Axis a) const;
};

// A length with an optional unit; percentages refer to the viewport along an
// axis, em and ex to the font size.
std::optional<double> length(std::string_view s, Axis axis, const Viewport& vp, double font_size = 16);
// A number or percentage as a fraction (offsets, opacities, box units).
std::optional<double> fraction(std::string_view s);

// #rgb, #rgba, #rrggbb, #rrggbbaa, rgb()/rgba(), a few names, transparent, currentColor.
std::optional<Color> parse_color(std::string_view s, const Color& current);
// none, a colour, or url(#id) with an optional fallback colour.
std::optional<PaintValue> parse_paint(std::string_view s, const Color& current);
// The id of a url(#id) reference, empty when s is not one.
std::string url_id(std::string_view s);
// A transform list; empty on any fault (the attribute is then ignored).
std::optional<Transform> parse_transform(std::string_view s);
// Path data into p; on a fault the path keeps what came before it.
void parse_path_data(std::string_view s, Path& p);

}  // namespace canvas::svg
