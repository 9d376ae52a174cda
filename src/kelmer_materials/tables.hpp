#pragma once
// Colour conversion between sRGB bytes and linear light. Light is mixed in
// linear light and converted back through the to-sRGB table, whose top end
// compresses values above 0.8 into a soft shoulder instead of clipping them.
#include <array>
#include <cmath>
#include <cstdint>

namespace kelmer_materials {

// One pixel: red, green, blue, alpha, premultiplied by alpha.
struct Rgba {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A colour in linear light: red, green, blue (1 = full sRGB white).
using Linear = std::array<float, 3>;

struct Tables {
    // Entry i: the sRGB decoding of i/255.
    std::array<float, 256> to_linear;
    // Indexed by round(sqrt(linear) * 4096): covers linear light up to ~4.5.
    std::array<std::uint8_t, 8690> to_srgb;

    static constexpr std::size_t last = 8689;

    // The sRGB byte of a linear value; negative values and NaN give entry 0,
    // values past the table's end its last entry. No power function: one
    // square root per look-up.
    std::uint8_t srgb(float linear) const noexcept {
        if (!(linear > 0.0f)) return to_srgb[0];
        const float f = std::sqrt(linear) * 4096.0f + 0.5f;
        if (!(f < static_cast<float>(last))) return to_srgb[last];
        return to_srgb[static_cast<std::size_t>(f)];
    }
};

// The process-wide tables, built on the first call from any thread and
// read-only afterwards.
const Tables& tables();

// A linear colour and an alpha byte as one premultiplied pixel.
Rgba translucent(const Linear& colour, std::uint8_t alpha) noexcept;

} // namespace kelmer_materials
