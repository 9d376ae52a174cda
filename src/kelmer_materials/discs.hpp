#pragma once
// Anti-aliased dots of one colour (dot-matrix screens, lamps), drawn in two
// passes through a caller-owned coverage buffer so that overlapping dots
// combine by their maximum and every pixel is blended once.
#include <cstdint>
#include <span>

#include "canvas/picture.hpp"

namespace kelmer_materials {

// Centre and radius in pixels of the target picture.
struct Dot {
    float x, y, r;
};

// Draws the dots in colour word 0xBBGGRR at the opacity (0..1). coverage holds
// one byte per pixel of the picture (width x height), all zero on entry; it is
// all zero again on return and can be reused. Nothing happens when its length
// does not match the picture or there are no dots. Dots under 2 pixels in
// radius are scaled so that they carry no more ink than their true area.
// Dots with a non-finite centre or radius are skipped.
void discs(canvas::Picture& picture, std::span<std::uint8_t> coverage, std::span<const Dot> dots,
           std::uint32_t colour, float opacity);

} // namespace kelmer_materials
