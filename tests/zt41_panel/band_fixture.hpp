#pragma once
// Stand-in pictures for the lower band's renderers: the sizes of the built-in
// pictures with simple, deterministic contents, and a patterned face.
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

// A cap: opaque grey with a transparent rim of 8 pixels.
inline canvas::Picture cap() {
    return picture(256, 255, [](int x, int y) {
        const bool rim = x < 8 || y < 8 || x >= 248 || y >= 247;
        return rim ? 0u : rgba(90 + x % 40, 88 + y % 30, 80, 255);
    });
}
inline canvas::Picture glass() {
    return picture(900, 507, [](int x, int y) { return rgba(20 + (x * 7 + y) % 30, 24, 22, 255); });
}

inline zt41_panel::keyboard::Materials materials() {
    return zt41_panel::keyboard::Materials::from_sources(
        picture(1400, 788, [](int x, int y) { return rgba(100 + x % 50, 60 + y % 20, 40); }),
        picture(1024, 1536, [](int x, int y) { return rgba(220, 215 - x % 10, 200 - y % 10); }),
        picture(1176, 1337, [](int x, int y) { return rgba(30 + y % 10, 30, 28 + x % 5); }), cap());
}

inline zt41_panel::strip::worn::StripRenderer band(double s) {
    return zt41_panel::strip::worn::StripRenderer(s, {cap(), glass()}, [] { return materials(); });
}

// A whole face at scale s with a pattern in every pixel.
inline canvas::Picture face(double s, unsigned seed = 0) {
    const int w = static_cast<int>(std::ceil(3108 * s)), h = static_cast<int>(std::ceil(1775 * s));
    return picture(w, h, [seed](int x, int y) { return rgba((x + seed) % 256, (y * 3) % 256, (x ^ y) % 256); });
}

} // namespace band_fixture
