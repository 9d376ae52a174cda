/*
 * Fills two look-up tables once and hands out a reference to them. The encoding table is indexed
 * by the square root of light, so its build squares the index back before applying the shoulder
 * and the sRGB curve. A translucent pixel is encoded first and scaled by alpha afterwards, on the
 * sRGB bytes.
 */
#include "kelmer_materials/tables.hpp"

namespace kelmer_materials {

namespace {

Tables build() {
    Tables t{};
    for (int i = 0; i < 256; ++i) {
        const float v = static_cast<float>(i) / 255.0f;
        t.to_linear[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    constexpr float knee = 0.8f;
    constexpr float room = 0.19999999f;
    for (std::size_t k = 0; k < Tables::last - 1; ++k) {
        const float x = static_cast<float>(k) / 4096.0f;
        float v = x * x;
        // Soft shoulder: continuous with slope 1 at the knee, tends to 1.
        if (v > knee) v = knee + room * (1.0f - std::exp(-(v - knee) / room));
        float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
        e = e < 0.0f ? 0.0f : (e > 1.0f ? 1.0f : e);
        const float byte = std::round(e * 255.0f);
        t.to_srgb[k] = static_cast<std::uint8_t>(byte > 255.0f ? 255.0f : byte);
    }
    // The loop stops short of these two entries; look-ups beyond the range land on the last one.
    t.to_srgb[Tables::last - 1] = 255;
    t.to_srgb[Tables::last] = 255;
    return t;
}

} // namespace

const Tables& tables() {
    static const Tables built = build(); // thread-safe once-initialisation
    return built;
}

Rgba translucent(const Linear& colour, std::uint8_t alpha) noexcept {
    const Tables& t = tables();
    Rgba p{t.srgb(colour[0]), t.srgb(colour[1]), t.srgb(colour[2]), alpha};
    if (alpha == 255) return p;
    // Exact round(c * alpha / 255) for bytes.
    const auto mul = [alpha](std::uint8_t c) {
        // For c = 200 and alpha = 128, v is 25728, and (25728 + 100) >> 8 gives 100.
        const unsigned v = unsigned{c} * alpha + 128u;
        return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
    };
    p.r = mul(p.r);
    p.g = mul(p.g);
    p.b = mul(p.b);
    return p;
}

} // namespace kelmer_materials
