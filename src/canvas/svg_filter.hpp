// Internal: SVG filter primitives on pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "canvas/blocks.hpp"

#include "canvas/svg_tree.hpp"

namespace canvas::svg {

// Scales that turn primitive lengths (deviations, offsets) into pixels.
struct FilterScale {
  Transform to_pixels;  // linear part used for offsets
  double sx = 1;        // pixels per primitive unit along x
  double sy = 1;        // along y
};

// Float buffers of one render, reused from one filter primitive and one filtered
// element to the next: fresh pages cost more than the arithmetic on them. The
// pool belongs to the render that made it, so nothing it holds outlives the
// render.
class FilterPool {
 public:
  // A buffer of n floats, zeroed or with unspecified contents.
  BlockVector<float> take(std::size_t n, bool zero);
  void give(BlockVector<float>&& v);

 private:
  static constexpr std::size_t max_kept = 6;
  std::vector<BlockVector<float>> free_;
};

// Runs the filter's primitives over `pixels` (premultiplied ARGB32, w × h,
// stride in bytes), which holds the source graphic on entry and the filter
// result on return.
void run_filter(const Filter& filter, std::uint32_t* pixels, int w, int h, int stride, const FilterScale& scale,
                FilterPool& pool);

}  // namespace canvas::svg
