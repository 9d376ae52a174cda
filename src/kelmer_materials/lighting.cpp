/*
 * Derives two pictures from one widened cap. Each pixel that is not fully transparent yields a
 * relative brightness and a distance C from the centre line, 0 there and 1 at the rim. Both values
 * feed two level formulas, whose results go through the caller's colour functions and are combined
 * with the pixel's own alpha.
 */
#include "kelmer_materials/lighting.hpp"

#include <algorithm>
#include <cmath>

#include "kelmer_materials/paint.hpp"

namespace kelmer_materials {

namespace {

inline std::uint32_t word_of(const Rgba& p) {
    return std::uint32_t{p.a} << 24 | std::uint32_t{p.r} << 16 | std::uint32_t{p.g} << 8 | p.b;
}

// Straight channel from a premultiplied one: c / (alpha / 255) + 0.5,
// truncated, at most 255.
inline float straight(std::uint32_t c, std::uint32_t alpha) {
    // alpha must not be 0 here; lighting skips such pixels first. A channel of 50 at alpha 128
    // gives 100.
    if (alpha == 255) return static_cast<float>(c);
    const float v = std::trunc(static_cast<float>(c) / (static_cast<float>(alpha) / 255.0f) + 0.5f);
    return v > 255.0f ? 255.0f : v;
}

} // namespace

Lighting lighting(const canvas::Picture& cap, const LevelColour& lit, const LevelColour& unlit,
                  double factor) {
    const canvas::Picture wide = widened(cap, factor);
    Lighting out{wide, wide};
    const int W = wide.width(), H = wide.height();
    const float R = H / 2.0f;
    // Half the length of the straight middle: a 100 x 40 cap has R = 20 and t = 30, so dx is 0
    // within 30 pixels of the centre.
    const float t = std::max(W - H, 0) / 2.0f;
    for (int y = 0; y < H; ++y) {
        const std::uint32_t* in = wide.row(y);
        std::uint32_t* lit_row = out.lit.row(y);
        std::uint32_t* unlit_row = out.unlit.row(y);
        const float dy = std::fabs(y + 0.5f - H / 2.0f) / R;
        for (int x = 0; x < W; ++x) {
            const std::uint32_t w = in[x];
            const std::uint32_t alpha = w >> 24;
            if (alpha == 0) continue;
            const float red = straight((w >> 16) & 0xff, alpha);
            const float green = straight((w >> 8) & 0xff, alpha);
            const float blue = straight(w & 0xff, alpha);

            const float dx = std::max(std::fabs(x + 0.5f - W / 2.0f) - t, 0.0f) / R;
            const float C = std::min(std::pow(dx * dx * dx * dx + dy * dy * dy * dy, 0.25f), 1.0f);
            const float base = std::clamp((0.2126f * red + 0.7152f * green + 0.0722f * blue) / 255.0f / 0.29f,
                                          0.3f, 2.0f);
            const float B = std::clamp(C / 0.95f, 0.0f, 1.0f);
            const float smooth = B * B * (3.0f - 2.0f * B);
            // With base 1 the level is 0.85 at C = 0, about 0.57 at 0.95 and 0.81 at the rim,
            // where the exponential term adds a thin bright edge.
            const float lit_level =
                (0.2f * base + 0.8f) * 0.85f * (1.0f - 0.5f * smooth + 0.45f * std::exp(-(1.0f - C) / 0.05f));
            // Here the shape factor grows outwards, from 0.75 on the centre line to 1.1 at the
            // rim, and the texture counts more than in the lit level.
            const float unlit_level = base * std::pow(base, 0.4f) * (0.35f * C + 0.75f);
            const auto a = static_cast<std::uint8_t>(alpha);
            lit_row[x] = word_of(translucent(lit(lit_level), a));
            unlit_row[x] = word_of(translucent(unlit(unlit_level), a));
        }
    }
    out.lit.mark_dirty();
    out.unlit.mark_dirty();
    return out;
}

} // namespace kelmer_materials
