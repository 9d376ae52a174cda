#pragma once
// The 5x7 dot-matrix font of the amber screens, with two descender rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelmer_materials::font {

// Nine rows, top first: rows 0..6 the body, 7..8 the descender. Bit 4 (16) is
// the leftmost dot, bit 0 the rightmost; bits 5..7 are zero.
using Glyph = std::array<std::uint8_t, 9>;

// The glyph of one character. Accented Latin-1 letters fold to their base
// letter, typographic quotes and dashes to their ASCII forms; anything without
// a glyph of its own shows the question mark.
Glyph glyph(char32_t c) noexcept;

// The glyphs of the first `count` characters of a UTF-8 text, in order.
std::vector<Glyph> glyphs(std::string_view text, std::size_t count);

} // namespace kelmer_materials::font
