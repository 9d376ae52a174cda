// Internal: one line of SVG text laid out into glyph outlines.
#pragma once

#include <string>
#include <string_view>

#include "canvas/fonts.hpp"
#include "canvas/geometry.hpp"
#include "canvas/svg_values.hpp"

namespace canvas::svg {

// The text element's own attributes (null when absent).
struct TextAttrs {
  const std::string* x = nullptr;
  const std::string* y = nullptr;
  const std::string* dx = nullptr;
  const std::string* dy = nullptr;
  const std::string* text_length = nullptr;
  const std::string* length_adjust = nullptr;
};

// The text properties in effect (inherited and own).
struct TextStyle {
  std::string family;  // CSS family list; empty for the default family
  double size = 16;
  int weight = 400;
  std::string anchor = "start";
  std::string baseline = "auto";
  double letter_spacing = 0;
};

// Lays the text content out in user space (x, y: the first values of the
// lists; the rules for spacing, textLength and baselines are at the definition).
// Empty when no face matches or the text is empty.
Path layout_text(std::string_view content, const TextAttrs& attrs, const TextStyle& style, const FontDb& fonts,
                 std::string_view default_family, const Viewport& vp);

}  // namespace canvas::svg
