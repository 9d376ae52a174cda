#pragma once
// Separable blur of float planes (coverage, light) by rows, writing each result
// transposed so that a second call with width and rows swapped blurs the other
// direction and restores the orientation.
#include <cstddef>
#include <span>

namespace kelmer_materials {

// Blurs each of `rows` rows of `width` floats of source and writes row i,
// column k to destination[k * rows + i]. sigma in pixels:
//   sigma < 0.3: copy;
//   sigma < 3: Gaussian of radius ceil(3 sigma), taps past the row ends
//              dropped without renormalising;
//   otherwise: three running-sum boxes approximating the Gaussian, values
//              past the row ends counted as zero (cost independent of sigma).
// Both buffers must hold width * rows floats (a mismatch is a broken
// invariant and stops). A NaN sigma copies.
void blurred(std::span<const float> source, std::span<float> destination, std::size_t width,
             std::size_t rows, float sigma);

// The three box widths used for a sigma of at least 3 (exposed for checking).
struct Boxes {
    std::size_t width[3];
};
Boxes boxes_for(float sigma) noexcept;

} // namespace kelmer_materials
