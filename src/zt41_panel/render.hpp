#pragma once
// The static background of the face in both looks and the small pixel routines
// every compositing step of the panel uses: the blit with opacity, a rectangle
// filled with a picture, print darkened by the surface under it and the
// compact window's resize grip. All of it runs on the window thread.
#include <cstdint>
#include <functional>
#include <string_view>

#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/fonts.hpp"

namespace zt41_panel::render {

// Source-over of source onto target with its top-left at (x, y):
// a = round(clamp(opacity, 0, 1) * 255) (NaN reads as 0; nothing for a = 0),
// exact rounding of every product by 255, a straight copy-over for a = 255.
void put(canvas::Picture& target, const canvas::Picture& source, std::int32_t x, std::int32_t y,
         float opacity) noexcept;

// Fills the rectangle (x, y, w, h) of target pixels, anti-aliased and
// source-over, with the picture as a pattern: transform maps picture pixels to
// target pixels, bicubic filtering, mirrored at the picture's edges. A
// rectangle of no area or with a non-finite number draws nothing.
void fill(canvas::Picture& target, const canvas::Picture& picture, double x, double y, double w, double h,
          const canvas::Transform& transform);

// Darkens the target's colour where the wear picture (pixel for pixel) is
// darker than its mean luma: k = clamp((L/mean - 1) * 0.22 + 0.9, 0.74, 1).
// Transparent target pixels are left alone.
void worn_into(canvas::Picture& target, const canvas::Picture& wear) noexcept;

// The compact window's resize grip: four strokes in the bottom-right corner.
void compact_grip(canvas::Picture& target, double s);

// The worn face's light falloff: R, G and B scaled by 0.84 + 0.42 gx gy (bright
// near the top a fifth of the way across); alpha unchanged.
void falloff(canvas::Picture& target, double s) noexcept;

// Renders an SVG body as a whole-face document over target: view box
// (0, 0, W/s, H/s), pixel size W x H. Text that does not parse draws nothing;
// returns whether it parsed.
bool whole_face(canvas::Picture& target, std::string_view body, const fonts::Fonts& fonts, double s);

// The built-in pictures the worn background draws: walnut, face grain, and the
// screw (kind 10) and jack (kind 9) resampled to a pixel size.
struct Materials {
    const canvas::Picture* walnut = nullptr;
    const canvas::Picture* face = nullptr;
    std::function<const canvas::Picture&(std::uint8_t kind, std::uint32_t w, std::uint32_t h)> part;
};

// The background's pixel size at scale s: ceil(3108 s) x ceil(1775 s), each at
// least 1 (a non-finite or non-positive scale counts as 1).
struct Size {
    int width, height;
};
Size background_size(double s) noexcept;

// The static background for look 0 (clean) or 1 (worn) at scale s. The worn
// look draws its wood, grain, screws and jacks from the materials; without
// them (a preview) only the panel colour, overlay, print and falloff. A buffer
// that cannot be made is a broken invariant ("a frame of at least a pixel").
canvas::Picture background(std::uint8_t look, const art::Layout& layout, double s, const fonts::Fonts& fonts,
                           const Materials* materials);

} // namespace zt41_panel::render
