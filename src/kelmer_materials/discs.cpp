/*
 * Rasterises dots into a byte mask, then blends one colour through that mask into the picture. The
 * mask is complete before the first pixel of the picture changes. Both passes filter with usable
 * and walk the rectangles from box_of, so the blending pass reaches, and zeroes, each mask byte
 * that the first could have raised.
 */
#include "kelmer_materials/discs.hpp"

#include <cmath>
#include <numbers>

namespace kelmer_materials {

namespace {

struct Box {
    int x0, y0, x1, y1; // far edges excluded
};

// floor/ceil of a finite float clamped to 0..limit before the conversion.
int clamp_index(float v, int limit) {
    if (!(v > 0.0f)) return 0;
    return v >= static_cast<float>(limit) ? limit : static_cast<int>(v);
}

// One extra pixel on each side is enough because coverage_at drops to 0 half a pixel outside the
// rim. A dot far off the picture gets an empty range.
Box box_of(const Dot& d, int width, int height) {
    return {clamp_index(std::floor(d.x - d.r - 1.0f), width), clamp_index(std::floor(d.y - d.r - 1.0f), height),
            clamp_index(std::ceil(d.x + d.r + 1.0f), width), clamp_index(std::ceil(d.y + d.r + 1.0f), height)};
}

inline float coverage_at(const Dot& d, int col, int row) {
    const float dx = col + 0.5f - d.x, dy = row + 0.5f - d.y;
    // A ramp one pixel wide centred on the rim: with r = 5, a pixel centre at distance 4.5 gives
    // 1, at 5 gives 0.5 and at 5.5 gives 0.
    const float c = d.r - std::sqrt(dx * dx + dy * dy) + 0.5f;
    return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
}

inline bool usable(const Dot& d) { return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.r); }

// round(v) as a byte, v clamped to 0..255 first (NaN gives 0).
inline std::uint8_t byte(float v) {
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(std::round(v));
}

} // namespace

void discs(canvas::Picture& picture, std::span<std::uint8_t> coverage, std::span<const Dot> dots,
           std::uint32_t colour, float opacity) {
    if (picture.empty() || dots.empty()) return;
    if (std::isnan(opacity)) opacity = 0.0f; // still clears the coverage it wrote
    const int width = picture.width(), height = picture.height();
    if (coverage.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return;

    for (const Dot& d : dots) {
        if (!usable(d)) continue;
        const Box b = box_of(d, width, height);
        float gain = 1.0f;
        if (d.r < 2.0f) {
            float total = 0.0f;
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x) total += coverage_at(d, x, y);
            // A dot of radius 0.5 on a pixel centre sums to 1 but has area 0.785, so its byte
            // becomes 200 instead of 255.
            gain = total > 0.0f ? std::fmin(std::numbers::pi_v<float> * d.r * d.r / total, 1.0f) : 0.0f;
        }
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                std::uint8_t& c = coverage[static_cast<std::size_t>(y) * width + x];
                const std::uint8_t v = byte(gain * coverage_at(d, x, y) * 255.0f);
                if (v > c) c = v;
            }
    }

    picture.flush();
    // The colour word has red in its low byte, while picture words have it in bits 16..23.
    const float red = colour & 0xff, green = (colour >> 8) & 0xff, blue = (colour >> 16) & 0xff;
    for (const Dot& d : dots) {
        if (!usable(d)) continue;
        const Box b = box_of(d, width, height);
        for (int y = b.y0; y < b.y1; ++y) {
            std::uint32_t* row = picture.row(y);
            for (int x = b.x0; x < b.x1; ++x) {
                std::uint8_t& c = coverage[static_cast<std::size_t>(y) * width + x];
                if (c == 0) continue;
                const float a = opacity * c / 255.0f;
                // Clearing here makes the rectangle of an overlapping dot skip this pixel, which
                // would otherwise be blended twice.
                c = 0;
                const std::uint32_t old = row[x];
                const auto mix = [a](float src, std::uint32_t dst) { return byte(src * a + dst * (1.0f - a)); };
                row[x] = std::uint32_t{mix(255.0f, old >> 24)} << 24 |
                         std::uint32_t{mix(red, (old >> 16) & 0xff)} << 16 |
                         std::uint32_t{mix(green, (old >> 8) & 0xff)} << 8 | mix(blue, old & 0xff);
            }
        }
    }
    picture.mark_dirty();
}

} // namespace kelmer_materials
