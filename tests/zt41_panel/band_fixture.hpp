#pragma once
// Pictures for the lower band's tests and benchmarks: small patterned
// pictures, a patterned face, and the band renderer with the built-in pictures.
#include <cmath>
#include <cstdint>

#include "canvas/picture.hpp"
#include "zt41_panel/keyboard.hpp"
#include "zt41_panel/strip_worn.hpp"

namespace band_fixture {

inline std::uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a = 255) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// A picture whose pixel (x, y) is f(x, y) (already premultiplied).
template <class F>
canvas::Picture picture(int w, int h, F f) {
    canvas::Picture p = *canvas::Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.row(y)[x] = f(x, y);
    p.mark_dirty();
    return p;
}

// The band renderer with the built-in pictures.
inline zt41_panel::strip::worn::StripRenderer band(double s) { return zt41_panel::strip::worn::StripRenderer(s); }

// A whole face at scale s with a pattern in every pixel.
inline canvas::Picture face(double s, unsigned seed = 0) {
    const int w = static_cast<int>(std::ceil(3108 * s)), h = static_cast<int>(std::ceil(1775 * s));
    return picture(w, h, [seed](int x, int y) { return rgba((x + seed) % 256, (y * 3) % 256, (x ^ y) % 256); });
}

} // namespace band_fixture
