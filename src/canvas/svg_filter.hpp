// Internal: SVG filter primitives on pixel buffers.
#pragma once

#include <cstdint>

#include "canvas/svg_tree.hpp"

namespace canvas::svg {

// Scales that turn primitive lengths (deviations, offsets) into pixels.
struct FilterScale {
  Transform to_pixels;  // linear part used for offsets
  double sx = 1;        // pixels per primitive unit along x
  double sy = 1;        // along y
};

// Runs the filter's primitives over `pixels` (premultiplied ARGB32, w × h,
// stride in bytes), which holds the source graphic on entry and the filter
// result on return.
void run_filter(const Filter& filter, std::uint32_t* pixels, int w, int h, int stride, const FilterScale& scale);

}  // namespace canvas::svg
