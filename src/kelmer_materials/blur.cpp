/*
 * Turns the rows of a float plane into blurred columns of the destination. Sigma selects one of
 * three paths: a plain copy, a direct weighted sum, or three box passes whose widths come from
 * boxes_for. On the two blurring paths a row is finished in a working buffer before put scatters
 * it; the copy hands source rows to put directly.
 */
#include "kelmer_materials/blur.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelmer_materials {

Boxes boxes_for(float sigma) noexcept {
    // A box of width w has variance (w * w - 1) / 12, so three boxes of this width would together
    // have variance sigma squared. Sigma 3 gives sqrt(37), about 6.08.
    const float ideal = std::sqrt(4.0f * sigma * sigma + 1.0f);
    // blurred passes sigma >= 3, so ideal lies in [6, inf); cap far above any
    // picture (NaN included) so the conversion below stays defined.
    const float capped = ideal >= 1.0f ? (ideal < 1.0e6f ? ideal : 1.0e6f) : 1.0f;
    long wl = static_cast<long>(std::floor(capped));
    // box() needs an odd width, so that 2 * radius + 1 equals it and the window stays centred. For
    // sigma 3, 6 becomes 5 and wu is 7.
    if (wl % 2 == 0) --wl;
    const long wu = wl + 2;
    const float wlf = static_cast<float>(wl);
    // Number of narrow boxes that brings the summed variances nearest to sigma squared. Sigma 3
    // gives -36 / -24 = 1.5, rounded to 2, so the widths are 5, 5 and 7.
    float m = std::round((12.0f * sigma * sigma - 3.0f * wlf * wlf - 12.0f * wlf - 9.0f) /
                         (-4.0f * wlf - 4.0f));
    m = !(m >= 0.0f) ? 0.0f : (m > 3.0f ? 3.0f : m); // NaN gives 0
    const int mi = static_cast<int>(m);
    Boxes b{};
    for (int i = 0; i < 3; ++i) b.width[i] = static_cast<std::size_t>(i < mi ? wl : wu);
    return b;
}

namespace {

// One running-sum box over [c - radius, c + radius], zeros past the ends,
// divided by the box's full width.
void box(const float* in, float* out, std::size_t width, std::size_t box_width) {
    const std::ptrdiff_t radius = static_cast<std::ptrdiff_t>(box_width / 2);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(width);
    const float scale = 1.0f / static_cast<float>(box_width);
    double sum = 0.0;
    for (std::ptrdiff_t j = 0; j <= radius && j < n; ++j) sum += in[j];
    for (std::ptrdiff_t c = 0; c < n; ++c) {
        // Stored before the window moves on: with radius 2, c = 2 stores the sum of 0..4, then
        // adds 5 and drops 0 for c = 3. Inputs behind c are still read, so out must be another
        // buffer than in.
        out[c] = static_cast<float>(sum) * scale;
        const std::ptrdiff_t enter = c + radius + 1;
        const std::ptrdiff_t leave = c - radius;
        if (enter < n) sum += in[enter];
        if (leave >= 0) sum -= in[leave];
    }
}

} // namespace

void blurred(std::span<const float> source, std::span<float> destination, std::size_t width,
             std::size_t rows, float sigma) {
    if (source.size() != width * rows || destination.size() != width * rows) {
        std::fputs("blurred: buffers of width * rows floats\n", stderr);
        std::abort();
    }
    if (width == 0 || rows == 0) return;

    std::vector<float> line(width), scratch(width);
    const auto put = [&](std::size_t i, const float* row) {
        for (std::size_t k = 0; k < width; ++k) destination[k * rows + i] = row[k];
    };

    if (!(sigma >= 0.3f)) {
        for (std::size_t i = 0; i < rows; ++i) put(i, source.data() + i * width);
        return;
    }
    if (sigma < 3.0f) {
        const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(std::ceil(3.0f * sigma));
        std::vector<float> weight(static_cast<std::size_t>(2 * r + 1));
        float total = 0.0f;
        for (std::ptrdiff_t k = 0; k <= 2 * r; ++k) {
            const float d = static_cast<float>(k - r);
            weight[k] = std::exp(-(d * d) / (2.0f * sigma * sigma));
            total += weight[k];
        }
        // Scales the full kernel to a sum of 1, so flat areas away from the row ends keep their
        // value.
        for (float& w : weight) w /= total;
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(width);
        for (std::size_t i = 0; i < rows; ++i) {
            const float* in = source.data() + i * width;
            for (std::ptrdiff_t c = 0; c < n; ++c) {
                float acc = 0.0f;
                const std::ptrdiff_t lo = c - r > 0 ? c - r : 0;
                const std::ptrdiff_t hi = c + r < n - 1 ? c + r : n - 1;
                for (std::ptrdiff_t j = lo; j <= hi; ++j) acc += in[j] * weight[j - c + r];
                line[c] = acc;
            }
            put(i, line.data());
        }
        return;
    }
    const Boxes b = boxes_for(sigma);
    for (std::size_t i = 0; i < rows; ++i) {
        box(source.data() + i * width, line.data(), width, b.width[0]);
        box(line.data(), scratch.data(), width, b.width[1]);
        box(scratch.data(), line.data(), width, b.width[2]);
        put(i, line.data());
    }
}

} // namespace kelmer_materials
