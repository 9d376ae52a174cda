/*
 * Builds a linear light map in Glow::make and applies it to a picture in Glow::light. For each
 * layer, make fills a rounded rectangle in a scratch picture, reads its alpha as coverage, blurs
 * that in both directions and composites the layer's colour into a float buffer, which is finally
 * stored as 16-bit values. light clips the map to the picture and rewrites the colour bytes
 * through the conversion tables.
 */
#include "kelmer_materials/glow.hpp"

#include <algorithm>
#include <cmath>

#include "canvas/draw.hpp"
#include "kelmer_materials/blur.hpp"
#include "kelmer_materials/paint.hpp"

namespace kelmer_materials {

namespace {

// A pixel coordinate from a float already floored or ceiled; none when it is
// not finite or beyond what a picture can span.
std::optional<int> coordinate(float v) {
    constexpr float limit = 1 << 24;
    if (!(v > -limit && v < limit)) return std::nullopt;
    return static_cast<int>(v);
}

// widening is added to both width and height, and sigma sets the blur, both in panel units. weight
// is the layer's opacity at full coverage.
struct Layer {
    float widening, sigma;
    bool core;
    float weight;
};
// Order matters: a later layer is composited over the earlier ones, so at full coverage the second
// keeps only 0.3 of the first.
constexpr Layer layers[] = {{2.0f, 1.4f, true, 0.9f}, {4.5f, 3.5f, false, 0.7f}, {12.0f, 8.0f, false, 0.15f}};

} // namespace

std::optional<Glow> Glow::make(const Linear& core, const Linear& halo, float s, float cx, float cy,
                               float w, float h) {
    // The widest layer reaches 6 units past the rectangle, which leaves 32 units, four times its
    // sigma, for the blur to fade.
    constexpr float margin = 38.0f;
    const auto x0 = coordinate(std::floor(s * (cx - w / 2 - margin)));
    const auto y0 = coordinate(std::floor(s * (cy - h / 2 - margin)));
    const auto x1 = coordinate(std::ceil(s * (cx + w / 2 + margin)));
    const auto y1 = coordinate(std::ceil(s * (cy + h / 2 + margin)));
    if (!x0 || !y0 || !x1 || !y1 || *x1 <= *x0 || *y1 <= *y0) return std::nullopt;
    const int width = *x1 - *x0, height = *y1 - *y0;
    auto scratch = canvas::Picture::make(width, height);
    if (!scratch) return std::nullopt;

    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> acc(n * 3, 0.0f), coverage(n), transposed(n);
    for (const Layer& layer : layers) {
        scratch->clear();
        const float lw = w + layer.widening, lh = h + layer.widening;
        // Subtracting x0 and y0 moves the shape into the buffer: with s = 1, cx = 100 and w = 40,
        // x0 is 42 and the first layer starts at 37.
        const auto path = rounded_rect(s * (cx - lw / 2) - *x0, s * (cy - lh / 2) - *y0, s * lw, s * lh,
                                       s * (layer.widening / 2 + 11.0f));
        if (!path) continue;
        canvas::fill(*scratch, *path, canvas::Color{1, 1, 1, 1});
        scratch->flush();
        for (int y = 0; y < height; ++y) {
            const std::uint32_t* row = scratch->row(y);
            for (int x = 0; x < width; ++x)
                coverage[static_cast<std::size_t>(y) * width + x] = static_cast<float>(row[x] >> 24) / 255.0f;
        }
        const float sigma = s * layer.sigma;
        // The first call leaves columns as rows, so the second swaps the sizes. At s = 1 the
        // core's sigma of 1.4 takes the weighted sum, the halos' 3.5 and 8 the boxes.
        blurred(coverage, transposed, static_cast<std::size_t>(width), static_cast<std::size_t>(height), sigma);
        blurred(transposed, coverage, static_cast<std::size_t>(height), static_cast<std::size_t>(width), sigma);
        const Linear& colour = layer.core ? core : halo;
        for (std::size_t i = 0; i < n; ++i) {
            const float a = layer.weight * coverage[i];
            for (int ch = 0; ch < 3; ++ch) acc[i * 3 + ch] = a * colour[ch] + (1.0f - a) * acc[i * 3 + ch];
        }
    }

    Glow g;
    g.width_ = static_cast<std::uint32_t>(width);
    g.height_ = static_cast<std::uint32_t>(height);
    g.x0_ = *x0;
    g.y0_ = *y0;
    g.pixels_.resize(n * 3);
    for (std::size_t i = 0; i < n * 3; ++i) {
        const float v = acc[i] > 0.0f ? (acc[i] < 1.0f ? acc[i] : 1.0f) : 0.0f; // NaN gives 0
        g.pixels_[i] = static_cast<std::uint16_t>(std::round(v * 65535.0f));
    }
    return g;
}

void Glow::light(canvas::Picture& picture) const {
    if (picture.empty() || width_ == 0 || height_ == 0) return;
    const long gx0 = x0_, gy0 = y0_;
    const long px0 = std::max(gx0, 0L), py0 = std::max(gy0, 0L);
    const long px1 = std::min(gx0 + static_cast<long>(width_), static_cast<long>(picture.width()));
    const long py1 = std::min(gy0 + static_cast<long>(height_), static_cast<long>(picture.height()));
    if (px0 >= px1 || py0 >= py1) return;
    const Tables& t = tables();
    picture.flush();
    for (long y = py0; y < py1; ++y) {
        std::uint32_t* row = picture.row(static_cast<int>(y));
        for (long x = px0; x < px1; ++x) {
            const std::uint16_t* gp = at(static_cast<std::uint32_t>(x - gx0), static_cast<std::uint32_t>(y - gy0));
            if (gp[0] == 0 && gp[1] == 0 && gp[2] == 0) continue;
            std::uint32_t word = row[x];
            for (int ch = 0; ch < 3; ++ch) {
                const int shift = 16 - 8 * ch; // red, green, blue
                const float g = gp[ch] / 65535.0f;
                const std::uint8_t stored = static_cast<std::uint8_t>(word >> shift);
                // Adds light and also amplifies what is there: g = 0.5 over a linear 0.2 gives 0.3
                // + 2.4 * 0.2 = 0.78. The result can pass 1, so srgb must accept such values.
                const float v = 0.6f * g + (1.0f + 2.8f * g) * t.to_linear[stored];
                word = (word & ~(0xffu << shift)) | (std::uint32_t{t.srgb(v)} << shift);
            }
            row[x] = word;
        }
    }
    picture.mark_dirty();
}

} // namespace kelmer_materials
