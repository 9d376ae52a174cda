#pragma once
// The glow of a lit lamp or screen: a rounded rectangle blurred in three
// layers (a tight core and two halos), mixed in linear light and applied by
// brightening what lies beneath.
#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/picture.hpp"
#include "kelmer_materials/tables.hpp"

namespace kelmer_materials {

class Glow {
public:
    // The glow of a w x h rectangle centred on (cx, cy), all panel units, at
    // scale pixels per unit, with a 38-unit margin. None when the buffer would
    // be empty or cannot be made (non-finite or absurd geometry).
    static std::optional<Glow> make(const Linear& core, const Linear& halo, float scale, float cx,
                                    float cy, float w, float h);

    // Brightens the picture under the glow in place: per channel, with g the
    // glow 0..1 and c the stored byte, c = srgb(0.6 g + (1 + 2.8 g) linear(c)).
    // Pixels outside the glow, pixels under an all-zero glow and every alpha
    // byte are left alone.
    void light(canvas::Picture& picture) const;

    int x0() const noexcept { return x0_; }
    int y0() const noexcept { return y0_; }
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    // Linear red, green, blue of pixel (x, y) of the glow, 0..65535 each.
    const std::uint16_t* at(std::uint32_t x, std::uint32_t y) const noexcept {
        return &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 3];
    }

private:
    std::vector<std::uint16_t> pixels_; // three linear channels per pixel
    std::uint32_t width_ = 0, height_ = 0;
    int x0_ = 0, y0_ = 0; // top-left corner in the target picture
};

} // namespace kelmer_materials
