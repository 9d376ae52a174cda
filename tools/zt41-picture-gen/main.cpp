// zt41-picture-gen: authors the panel's 31 built-in pictures and writes them as
// PNG files into a folder (assets/pictures/ in the repository):
//   zt41-picture-gen OUT_DIR [NAME...]
// Everything is drawn here: shapes through our SVG renderer or as signed
// distances, wood, grain, brushed and knurled metal from seeded value noise.
// The output is deterministic: the same build writes the same bytes.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/fonts.hpp"
#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/skin.hpp"

namespace {

using zt41_panel::skin::ColourType;
using zt41_panel::skin::File;

// Kept as a float so that the angle arithmetic in the drawing functions stays in single precision.
constexpr float pi = std::numbers::pi_v<float>;

// Channels are nominally 0..1 but are not clamped here. Shading may push them above 1, and byte()
// cuts them on output.
struct Rgb {
    float r = 0, g = 0, b = 0;
};
Rgb operator*(Rgb c, float k) { return {c.r * k, c.g * k, c.b * k}; }
Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
// Gives a at t = 0 and b at t = 1. It does not clamp t, so callers pass a coverage or a value
// already held to 0..1.
Rgb mix(Rgb a, Rgb b, float t) { return a * (1 - t) + b * t; }
Rgb grey(float v) { return {v, v, v}; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Eases from 0 at e0 to 1 at e1 with no slope at either end, so bands shaded with it show no
// crease. The two edges must differ, because their difference is the divisor.
float smooth(float e0, float e1, float x) {
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// A picture in straight (not premultiplied) float RGBA, 0..1.
struct Img {
    int w, h;
    // Four floats a pixel in the order r, g, b, alpha, row after row from the top.
    std::vector<float> p;
    // The zeros make a new picture fully transparent. The cast comes first so that the product is
    // worked out in size_t and not in int.
    Img(int width, int height) : w(width), h(height), p(static_cast<std::size_t>(width) * height * 4, 0.0f) {}
    // There is no bounds check; x must be in 0..w-1 and y in 0..h-1.
    float* at(int x, int y) { return &p[(static_cast<std::size_t>(y) * w + x) * 4]; }
    const float* at(int x, int y) const { return &p[(static_cast<std::size_t>(y) * w + x) * 4]; }
    // Source-over of a straight colour with coverage a.
    void over(int x, int y, Rgb c, float a) {
        // Written as a negated test so that NaN is turned away as well as zero. Zero coverage on a
        // transparent pixel would otherwise make oa 0 and divide by it below.
        if (!(a > 0)) return;
        a = std::min(a, 1.0f);
        float* d = at(x, y);
        // da is what remains visible of the old pixel. Coverage 0.5 over an opaque pixel gives da
        // = 0.5 and oa = 1, an even blend. Over a transparent pixel da is 0, so the new colour is
        // stored undimmed and soft edges get no dark fringe.
        const float da = d[3] * (1 - a), oa = a + da;
        d[0] = (c.r * a + d[0] * da) / oa;
        d[1] = (c.g * a + d[1] * da) / oa;
        d[2] = (c.b * a + d[2] * da) / oa;
        d[3] = oa;
    }
    // Calls f(x, y) for every pixel centre and lays the colour it gives over
    // the pixel with the coverage it gives.
    void paint(const std::function<float(float x, float y, Rgb& c)>& f) {
        // The function receives the plain pixel indices. A picture 512 wide therefore has its
        // middle at 255.5, which is why the shapes either use such half centres or add 0.5
        // themselves.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Starts as black for each pixel. A function that returns 0 may leave it unset,
                // because over() then skips the pixel.
                Rgb c;
                const float a = f(static_cast<float>(x), static_cast<float>(y), c);
                over(x, y, c, a);
            }
    }
};

// ---- Seeded noise -------------------------------------------------------------

std::uint32_t hash(std::uint32_t x) {
    // Shifts and odd multipliers are each reversible on 32 bits, so different inputs give
    // different outputs. Zero maps to zero. Changing a constant changes the noise textures and the
    // circuit layout.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}
float lattice(int x, int y, std::uint32_t seed) {
    // The row is hashed together with the seed before the column is mixed in, so swapping x and y
    // gives another value and the noise is not mirrored about the diagonal. Negative indices wrap
    // to large unsigned numbers, which is well defined.
    const std::uint32_t h = hash(static_cast<std::uint32_t>(x) * 0x9E3779B1U ^
                                 hash(static_cast<std::uint32_t>(y) * 0x85EBCA77U ^ seed));
    // Keeps the top 24 bits, as many as a float holds exactly, and divides by 2^24. The result can
    // reach 0 but stays below 1.
    return static_cast<float>(h >> 8) / 16777216.0f;
}
// The remainder of a negative number is negative in C++, hence the second step: -1 with period 8
// gives -1, then 7. A period of 0 or less means no wrapping.
int wrap(int v, int period) { return period > 0 ? ((v % period) + period) % period : v; }
// Value noise 0..1 with smooth interpolation; periodic in x and y when the
// periods (in lattice cells) are positive.
float vnoise(float x, float y, std::uint32_t seed, int px = 0, int py = 0) {
    // floor and not a cast, because a cast rounds towards zero. x = -0.3 must fall in cell -1 at
    // 0.7 of its width, or the cells on both sides of zero would merge.
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    float tx = x - fx0, ty = y - fy0;
    // Eases the position inside the cell, for example 0.25 becomes 0.156, so the slope is zero at
    // the lattice points and the cell borders do not show.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    // Both corners of the cell are wrapped. With a period of 8, the right corner of cell 7 is
    // point 0 again, and that makes the far edge of a tile meet the near one.
    const int xa = wrap(x0, px), xb = wrap(x0 + 1, px), ya = wrap(y0, py), yb = wrap(y0 + 1, py);
    const float a = lattice(xa, ya, seed), b = lattice(xb, ya, seed);
    const float c = lattice(xa, yb, seed), d = lattice(xb, yb, seed);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}
// Sum of octaves, 0..1 around 0.5.
float fbm(float x, float y, std::uint32_t seed, int octaves, int px = 0, int py = 0) {
    float sum = 0, amp = 0.5f, total = 0;
    // Each octave has twice the detail and half the weight of the one before, and its own seed so
    // that the layers do not line up.
    for (int i = 0; i < octaves; ++i) {
        sum += amp * vnoise(x, y, seed + 101U * static_cast<std::uint32_t>(i), px, py);
        total += amp;
        // The periods double along with the coordinates, so that the finer octaves repeat over the
        // same stretch of the picture. A period of 0 stays 0, not periodic.
        x *= 2, y *= 2, px *= 2, py *= 2;
        amp *= 0.5f;
    }
    // Divides by the weights used, 0.875 for three octaves, to bring the sum back to 0..1 whatever
    // the number of octaves.
    return sum / total;
}

// A small deterministic generator for layouts.
struct Rng {
    // The whole state. The same starting value gives the same sequence, so adding, removing or
    // reordering calls of next() changes everything drawn after that point.
    std::uint32_t s;
    float next() {
        // The constant is added before hashing because hash(0) is 0; without it a zero state would
        // stay zero for ever. The result is below 1, so a cast of next() * 8 gives 0 to 7.
        s = hash(s + 0x6D2B79F5U);
        return static_cast<float>(s >> 8) / 16777216.0f;
    }
};

// ---- Light ----------------------------------------------------------------------

struct Vec {
    float x, y, z;
};
Vec normalise(Vec v) {
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // A vector of length zero has no direction; it becomes one that faces the viewer, which avoids
    // a division by zero.
    return l > 0 ? Vec{v.x / l, v.y / l, v.z / l} : Vec{0, 0, 1};
}
float dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Light from the upper left (x right, y down, z towards the viewer).
const Vec light = normalise({-0.45f, -0.55f, 0.70f});
// The direction halfway between the light and the viewer: the light's vector, already about one
// unit long, plus (0, 0, 1). A normal along it shows the brightest highlight.
const Vec halfway = normalise({-0.45f, -0.55f, 1.70f});

// Chrome: a bright environment from above, dark below, with a hard highlight.
float chrome(Vec n) {
    // Light from behind the surface counts as none, not as negative light.
    const float d = std::max(dot(n, light), 0.0f);
    const float s = std::pow(std::max(dot(n, halfway), 0.0f), 40.0f);
    // A face turned to the viewer gives about 0.57, while one turned along `halfway` gives about
    // 1.26. Callers therefore cap the result before they use it as a colour.
    return 0.18f + 0.45f * d + 0.10f * (-n.y * 0.5f + 0.5f) + 0.6f * s;
}
// Black plastic: little diffuse light, a soft sheen.
float plastic(Vec n, float base) {
    // Uses a lower power than chrome(), hence a wider highlight. A flat face with base 0.035 comes
    // out near 0.13, most of it from the light and not from the base.
    const float d = std::max(dot(n, light), 0.0f);
    const float s = std::pow(std::max(dot(n, halfway), 0.0f), 24.0f);
    return base + 0.08f * d + 0.30f * s;
}

// Anti-aliased coverage of a signed distance (negative inside), pixels.
float cover(float d) { return clamp01(0.5f - d); }
// Distance from p to the segment a-b.
float segment(float px, float py, float ax, float ay, float bx, float by) {
    const float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
    // t is the place of the nearest point along the segment, held to 0..1 so that beyond an end
    // the distance is measured to that end. Lines drawn with it get round ends. The two ends must
    // differ, or the divisor is zero.
    const float t = std::clamp((vx * wx + vy * wy) / (vx * vx + vy * vy), 0.0f, 1.0f);
    return std::hypot(wx - t * vx, wy - t * vy);
}

// ---- Knobs (512 x 512, caps centred) --------------------------------------------

struct KnobStyle {
    float skirt;   // skirt radius as a fraction of the half width
    float cap;     // cap radius as a fraction of the half width
    int flutes;    // scallops round the skirt (0: a smooth skirt with a fine knurl)
    bool pointer;  // a raised pointer line instead of an index dot
    // Feeds three noise layers: the skirt's grain uses it as it is, the cap's rings use it plus 7
    // and plus 9.
    std::uint32_t seed;
};

Img knob(const KnobStyle& k) {
    // The knob is built up inside one call per pixel, from the back to the front: skirt, then
    // mark, then cap. The skirt's coverage is returned for the whole, so nothing drawn on it can
    // reach past its edge.
    Img img(512, 512);
    const float c = 255.5f, half = 256.0f;
    const float rs = k.skirt * half, rc = k.cap * half;
    // The bevel takes at most 45% of the skirt's visible width, so a flat part is left between it
    // and the cap. For the pointer style this gives 89.6 * 0.45 = 40.3, and the limit of 34 pixels
    // applies.
    const float bevel = std::min(34.0f, (rs - rc) * 0.45f);
    const float depth = k.flutes > 0 ? 7.0f : 0.0f;
    // The dot sits midway between cap and edge. With a skirt of 0.978 and a cap of 0.578 its
    // centre is 199 pixels up and its radius 16.
    const float dot_r = (rs - rc) * 0.16f, dot_at = (rs + rc) / 2;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy);
        const float th = std::atan2(dx, -dy); // clockwise from up
        // The radius dips 7 pixels between flutes and is full at 12 o'clock, where the cosine is
        // 1. The number of flutes is whole, so the outline closes without a step at 6 o'clock,
        // where the angle jumps from pi to -pi.
        const float edge = rs - (k.flutes > 0 ? depth * (0.5f - 0.5f * std::cos(k.flutes * th)) : 0.0f);
        const float a = cover(r - edge);
        // The f on the zero is needed: the return type of the lambda is deduced, and its return
        // statements must agree on float.
        if (a <= 0) return 0.0f;
        // Skirt: flat top, then a bevel curving down to the edge.
        const float t = clamp01((r - (edge - bevel)) / bevel);
        // The square makes the tilt start from nothing where the flat top ends, so the bevel
        // begins without a visible line.
        const float slope = 1.6f * t * t;
        const float sx = r > 0 ? dx / r : 0, sy = r > 0 ? dy / r : 0;
        // Tilts the normal sideways, along the circle. For flutes it follows the slope of the
        // scalloped outline; a smooth skirt gets 120 fine ridges on the outer 40% of the bevel.
        // Both fade out towards the flat top.
        const float twist = k.flutes > 0 ? 0.9f * std::sin(k.flutes * th) * t
                                         : 0.35f * std::sin(120.0f * th) * smooth(0.6f, 1.0f, t);
        const Vec n = normalise({sx * slope + -sy * twist, sy * slope + sx * twist, 1});
        float v = plastic(n, 0.035f) + 0.012f * (vnoise(x / 3, y / 3, k.seed) - 0.5f);
        col = grey(v);
        // Index dot or pointer line at 12 o'clock, on the skirt outside the cap.
        float mark = 0;
        if (k.pointer) {
            // The line runs from 10 pixels outside the cap to 16 pixels inside the edge. Its half
            // width of 7.5 also rounds the ends, so it still clears the cap by 2.5 pixels.
            const float d = segment(x, y, c, c - rc - 10, c, c - rs + 16) - 7.5f;
            mark = cover(d);
            if (mark > 0) {
                // Goes from -1 at the left side of the line to 1 at the right, which tilts the
                // normal outwards on both sides. The left half faces the light, so the line looks
                // raised.
                const float side = std::clamp((x - c) / 7.5f, -1.0f, 1.0f);
                const Vec pn = normalise({side * 0.8f, 0, 1});
                col = mix(col, grey(0.62f + 0.35f * std::max(dot(pn, light), 0.0f)), mark);
            }
        } else {
            // Adding dot_at to dy puts the dot's centre above the knob's, as y grows downwards.
            mark = cover(std::hypot(dx, dy + dot_at) - dot_r);
            if (mark > 0) col = mix(col, Rgb{0.93f, 0.92f, 0.88f}, mark);
        }
        // The brushed, spun cap.
        const float capa = cover(r - rc);
        if (capa > 0) {
            const float rr = r / rc;
            // Two bright sectors, at upper right and lower left, as on spun metal. The square root
            // lets them fade towards the middle, where the angle changes quickly from pixel to
            // pixel.
            const float spun = 0.16f * std::cos(2 * (th - pi / 4)) * std::sqrt(rr);
            // The first noise depends on the radius alone and so draws closed rings. The second
            // also changes with the angle and breaks them into arcs.
            const float rings = 0.07f * (vnoise(r * 1.4f, 0.5f, k.seed + 7) - 0.5f) +
                                0.03f * (vnoise(r * 0.25f, th * 4, k.seed + 9) - 0.5f);
            float v2 = 0.60f + spun + rings;
            v2 *= 1.0f - 0.18f * smooth(rc - 3.0f, rc, r); // rolled edge
            col = mix(col, Rgb{v2, v2, v2 * 1.02f}, capa);
        }
        // Returned last for skirt, mark and cap together; the softened edge of the picture is the
        // skirt's.
        return a;
    });
    return img;
}

// ---- Rockers ----------------------------------------------------------------------

// A rocker cap filling the picture, drawn off: its right end raised.
Img rocker(int w, int h, Rgb base, std::uint32_t seed) {
    Img img(w, h);
    img.paint([&](float x, float y, Rgb& col) {
        const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
        // Corner rounding of 10 pixels.
        const float qx = std::max(std::abs(x + 0.5f - w / 2.0f) - (w / 2.0f - 10), 0.0f);
        // qx and qy are zero in the middle and grow within 10 pixels of a side, so their
        // hypotenuse measures from the centre of the corner circle. The outermost row gives 9.5 -
        // 10 + 0.5 = 0, which is half coverage; the next row is fully covered.
        const float qy = std::max(std::abs(y + 0.5f - h / 2.0f) - (h / 2.0f - 10), 0.0f);
        const float a = cover(std::hypot(qx, qy) - 10 + 0.5f);
        // Brightness along the cap: even on the left half, rising towards
        // the light on the right to a crest, then a short roll-off over the
        // end; the long edges roll off too. Kept within about 12% of the mean
        // so that the cream recolouring does not clip.
        float k = 1.0f + 0.10f * smooth(0.5f, 0.88f, u) - 0.30f * smooth(0.95f, 1.0f, u);
        // 0 at half height and 1 at both long edges; the test on v below tells the upper edge from
        // the lower one.
        const float e = std::abs(v - 0.5f) * 2;
        // The upper edge first gains up to 5% as a highlight and then falls off steeply. The lower
        // edge has no highlight and starts to darken earlier, at 0.78.
        k *= v < 0.5f ? 1.0f + 0.05f * smooth(0.75f, 0.95f, e) - 0.25f * smooth(0.95f, 1.0f, e)
                      : 1.0f - 0.25f * smooth(0.78f, 1.0f, e);
        k += 0.03f * (vnoise(x / 2.5f, y / 2.5f, seed) - 0.5f);
        col = base * k;
        return a;
    });
    return img;
}

// ---- Round chrome and glass parts -------------------------------------------------

// A chrome jewel bezel with a lit red glass.
Img red_jewel() {
    Img img(256, 252);
    // Half values because both sides of the picture are even in length. The glass covers the inner
    // 80 pixels and the ring goes on to 124.
    const float cx = 127.5f, cy = 125.5f, ro = 124.0f, rg = 80.0f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - cx, dy = y - cy, r = std::hypot(dx, dy), th = std::atan2(dx, -dy);
        const float a = cover(r - ro);
        if (a <= 0) return 0.0f;
        const float sx = r > 0 ? dx / r : 0, sy = r > 0 ? dy / r : 0;
        if (r > rg) {
            const float t = (r - rg) / (ro - rg);
            // Negative towards the glass and positive towards the outside, so the ring is shaded
            // as a rounded band with its crest at t = 0.45, about 100 pixels from the centre.
            float slope = 2.2f * (t - 0.45f);
            // 96 ridges, faded in from t = 0.72, which leaves the inner part of the ring smooth.
            const float knurl = 0.5f * std::sin(96.0f * th) * smooth(0.72f, 0.8f, t);
            const Vec n = normalise({sx * slope - sy * knurl, sy * slope + sx * knurl, 1});
            col = grey(std::min(chrome(n), 1.0f));
        }
        const float ga = cover(r - rg);
        if (ga > 0) {
            const float rr = r / rg;
            // Twelve facets whose contrast grows with the radius: none at the centre, 0.72 to 1.0
            // at the rim.
            const float facet = 0.86f + 0.14f * std::cos(12.0f * th) * rr;
            // A wide glow, up and to the left of the centre like the light. It raises red from
            // 0.72 to at most 1.0 and the other channels less, so the glass turns paler and warmer
            // there.
            const float hot = std::exp(-(std::pow(dx + 18, 2.0f) + std::pow(dy + 20, 2.0f)) / (2 * 30.0f * 30.0f));
            Rgb glass{(0.72f + 0.28f * hot) * facet * (1 - 0.35f * rr * rr),
                      (0.09f + 0.25f * hot) * facet * (1 - 0.5f * rr * rr),
                      (0.05f + 0.12f * hot) * facet * (1 - 0.5f * rr * rr)};
            const float spot = std::exp(-(std::pow(dx + 30, 2.0f) + std::pow(dy + 32, 2.0f)) / (2 * 6.0f * 6.0f));
            glass = mix(glass, grey(1.0f), spot * 0.9f);
            // Darkens the last 5 pixels of the glass, which sets it down into the ring.
            glass = glass * (1.0f - 0.35f * smooth(rg - 5, rg, r));
            col = mix(col, glass, ga);
        }
        return a;
    });
    return img;
}

// A chrome jack socket with a knurled nut.
Img jack() {
    Img img(256, 251);
    // The height is odd, so the centre falls on pixel row 125 and not between two rows.
    const float cx = 127.5f, cy = 125.0f, ro = 124.0f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - cx, dy = y - cy, r = std::hypot(dx, dy), th = std::atan2(dx, -dy);
        const float a = cover(r - ro);
        if (a <= 0) return 0.0f;
        const float sx = r > 0 ? dx / r : 0, sy = r > 0 ? dy / r : 0;
        // Faces the viewer unless one of the rings below replaces it. The radii are tested from
        // the outside in, and the bore, up to 42, is dealt with after the shading.
        Vec n{0, 0, 1};
        float dark = 1;
        if (r > 96) { // knurled nut
            const float t = (r - 96) / (ro - 96);
            const float slope = 1.4f * (t - 0.3f);
            // 60 ridges round the nut; being a whole number, they meet without a break where the
            // angle wraps.
            const float knurl = 0.9f * std::sin(60.0f * th);
            n = normalise({sx * slope - sy * knurl, sy * slope + sx * knurl, 1});
            dark = 0.85f;
        } else if (r > 58) { // washer
            const float t = (r - 58) / 38;
            n = normalise({sx * 0.5f * (t - 0.5f), sy * 0.5f * (t - 0.5f), 1});
        } else if (r > 42) { // threaded bush
            // The tilt swings in and out about every 4 pixels of radius, which reads as a thread
            // seen from above.
            const float ring = std::sin(r * 1.6f);
            n = normalise({sx * 0.6f * ring, sy * 0.6f * ring, 1});
            dark = 0.7f;
        }
        float v = std::min(chrome(n) * dark, 1.0f);
        // Replaces the chrome value for the hole. Just the upper half, where sy is negative, gets
        // lighter towards the rim, to at most 0.08.
        if (r <= 42) { // the bore
            const float t = r / 42;
            v = 0.02f + 0.06f * t * t * std::max(-sy, 0.0f);
        }
        col = grey(v + 0.02f * (vnoise(r * 2, th * 8, 31) - 0.5f));
        return a;
    });
    return img;
}

// A black cross-head screw.
Img screw() {
    Img img(96, 96);
    const float c = 47.5f, R = 46.0f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy);
        const float a = cover(r - R);
        if (a <= 0) return 0.0f;
        // The tilt grows with the square of the radius, up to 0.65 at the edge, so the head is
        // nearly flat in the middle and domed outside.
        const float k = 0.65f * r / R;
        const Vec n = normalise({dx / R * k, dy / R * k, 1});
        float v = plastic(n, 0.07f) + 0.015f * (vnoise(x / 2, y / 2, 41) - 0.5f);
        // Cross: two slots, each with a lit lower-right wall.
        const float slot = std::min(std::max(std::abs(dx) - 4.5f, std::abs(dy) - 30),
                                    std::max(std::abs(dy) - 4.5f, std::abs(dx) - 30));
        const float s = cover(slot);
        if (s > 0) {
            const float wall = (dx > 0 || dy > 0) ? 0.10f : 0.02f;
            // Blends the slot's own shade over the head by its coverage: darkest along the middle
            // of the slot, lighter towards the walls.
            v = v * (1 - s) + (0.015f + wall * smooth(-4.5f, 0.0f, slot)) * s;
        }
        col = grey(v);
        return a;
    });
    return img;
}

// A chrome toggle switch: hex nut, bushing and lever (up, end-on or down).
Img toggle(int position) {
    // position is 0 for down, 1 for end-on and 2 for up. Nut and bushing are the same in the three
    // pictures, so just the lever changes when one replaces another.
    Img img(180, 291);
    const float cx = 89.5f, cy = 145.5f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - cx, dy = y - cy;
        float a = 0;
        // Hex nut, flats left and right; each face its own shade.
        const float ang = std::atan2(dy, dx);
        // Finds which of six 60 degree sectors the pixel is in. At 40 degrees, floor(70 / 60) is
        // 1, so the face is the one whose middle lies at 60 degrees.
        const float sector = std::floor((ang + pi / 6) / (pi / 3));
        const float mid = sector * pi / 3;
        // Distance measured straight towards the middle of that face. Comparing it with 58 *
        // cos(30 degrees), about 50.2, gives flat sides, with corners 58 pixels from the centre.
        const float along = dx * std::cos(mid) + dy * std::sin(mid);
        const float hexd = along - 58 * std::cos(pi / 6);
        const float ha = cover(hexd);
        if (ha > 0) {
            const float r = std::hypot(dx, dy);
            // Keeps the nut flat up to 40 pixels and turns its faces outwards by 52, so each side
            // catches the light differently.
            const float t = clamp01((r - 40) / 12);
            const Vec n = normalise({std::cos(mid) * 0.6f * t, std::sin(mid) * 0.6f * t, 1});
            col = grey(std::min(chrome(n) * 0.9f, 1.0f));
            a = ha;
        }
        // Threaded bushing.
        const float r = std::hypot(dx, dy);
        const float ba = cover(r - 36);
        if (ba > 0) {
            const float ring = std::sin(r * 1.3f);
            // The small addition keeps the division defined at r = 0.
            const Vec n = normalise({dx / (r + 1e-3f) * 0.5f * ring, dy / (r + 1e-3f) * 0.5f * ring, 1});
            col = mix(col, grey(std::min(chrome(n) * 0.8f, 1.0f)), ba);
            // The parts are joined by taking the larger coverage, while the colours are laid over
            // each other in drawing order. Lever after bushing after nut must stay in that order.
            a = std::max(a, ba);
        }
        // Lever.
        if (position == 1) {
            // End-on: the ball of the lever seen from its tip.
            const float la = cover(r - 26);
            if (la > 0) {
                const float k = std::min(r / 26, 1.0f);
                // Normal of a ball 26 pixels in radius: the further out, the less it faces the
                // viewer. The extra 0.05 keeps it facing slightly forwards at the very rim.
                const Vec n = normalise({dx / 26, dy / 26, std::sqrt(std::max(1 - k * k, 0.0f)) + 0.05f});
                col = mix(col, grey(std::min(chrome(n), 1.0f)), la);
                a = std::max(a, la);
            }
        } else {
            const float dir = position == 2 ? -1.0f : 1.0f; // 2: up
            // The tip is 123.5 pixels from the pivot, at y = 22 for up and y = 269 for down. The
            // ball of radius 17 then keeps about 5 pixels clear of the picture's edge.
            const float tip = cy + dir * (cy - 22);         // tip centre
            const float ly = (y - cy) / (tip - cy);          // 0 at the pivot, 1 at the tip
            if (ly > -0.1f) {
                // The lever narrows from a half width of 13 at the pivot to 9 at the tip.
                const float half = 13 - 4 * clamp01(ly);
                // The larger of the sideways distance and the distance past either end. ly is a
                // fraction, so it is multiplied by the lever's length to get pixels, as cover()
                // expects.
                const float shaft = std::max(std::abs(dx) - half, -std::min(ly, 1.0f - ly) * std::abs(tip - cy));
                const float ball = std::hypot(dx, y - tip) - 17;
                const float la = std::max(cover(std::min(shaft, ball)), 0.0f);
                if (la > 0) {
                    Vec n;
                    // Chooses the shading by the nearer shape: a ball at the tip, a cylinder along
                    // the shaft. Past the tip there is just the ball.
                    if (ball < shaft || ly >= 1) {
                        const float k = std::min(std::hypot(dx, y - tip) / 17, 1.0f);
                        n = normalise({dx / 17, (y - tip) / 17, std::sqrt(std::max(1 - k * k, 0.0f)) + 0.05f});
                    } else {
                        const float u = std::clamp(dx / half, -1.0f, 1.0f);
                        // The y part is +0.25 for the lever up and -0.25 for the lever down, so
                        // the lowered lever faces the light from above more and looks brighter.
                        n = normalise({u, -0.25f * dir, std::sqrt(std::max(1 - u * u, 0.0f)) + 0.05f});
                    }
                    col = mix(col, grey(std::min(chrome(n), 1.0f)), la);
                    a = std::max(a, la);
                }
            }
        }
        return a;
    });
    return img;
}

// Lamp lens (radius 0.78 of the half width) with its filament, dark or lit.
Img lens(Rgb dark, Rgb lit_colour, Rgb core, bool lit) {
    // The lit and the dark lens share the outline, ripples, filament, posts and sheen, so
    // exchanging one for the other changes the light and not the shape.
    Img img(300, 300);
    const float c = 149.5f, rl = 0.78f * 150.0f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy);
        const float a = cover(r - rl);
        if (a <= 0) return 0.0f;
        const float rr = r / rl;
        // Concentric ripples, one every 7 pixels, between 0.84 and 1.0 of the brightness.
        const float fresnel = 0.92f + 0.08f * std::cos(r / 7.0f * 2 * pi);
        // Bends the point and not the line: y is shifted by a sine with a wave of about 14 pixels
        // before the distance to a straight segment is taken, which gives a wavy filament.
        const float filament = segment(dx, dy - 6 * std::sin(dx * 0.45f), -40, 0, 40, 0) - 2.2f;
        // Two posts run down from the ends of the filament, leaning slightly inwards.
        const float post = std::min(segment(dx, dy, -40, 0, -34, 70), segment(dx, dy, 40, 0, 34, 70)) - 1.8f;
        if (lit) {
            const float glow = std::exp(-r * r / (2 * 38.0f * 38.0f));
            // The core colour is strongest at the centre, 75%, and falls off as a bell curve with
            // a spread of 38 pixels.
            col = mix(lit_colour * (1 - 0.35f * rr * rr) * fresnel, core, 0.75f * glow);
            col = mix(col, grey(1.0f), 0.9f * cover(filament));
            col = mix(col, core * 0.9f, 0.6f * cover(post));
        } else {
            col = dark * (1 - 0.45f * rr * rr) * fresnel;
            col = mix(col, dark * 0.35f, 0.9f * cover(filament));
            col = mix(col, dark * 0.5f, 0.7f * cover(post));
        }
        const float sheen = std::exp(-(std::pow(dx + 48, 2.0f) + std::pow(dy + 52, 2.0f)) / (2 * 16.0f * 16.0f));
        col = mix(col, grey(1.0f), 0.45f * sheen);
        // Comes last so that the rim also dims what was laid on before it, the sheen included.
        col = col * (1 - 0.3f * smooth(rl - 6, rl, r));
        return a;
    });
    return img;
}

// A chrome bezel ring, transparent inside the lens radius, knurled outside;
// a glint of a lit lens on its inner rim when a colour is given.
Img bezel(float shade, float phase, const Rgb* glint) {
    Img img(300, 300);
    // The inner radius is the same 117 as in lens(); the two must change together, or a gap or an
    // overlap would appear between glass and ring.
    const float c = 149.5f, ri = 0.78f * 150.0f, ro = 148.0f;
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy), th = std::atan2(dx, -dy);
        // The smaller coverage keeps what is inside the outer circle and outside the inner one. At
        // r = 117.25 the ring has 0.75 and the lens 0.25, so the soft edges complement each other.
        const float a = std::min(cover(r - ro), cover(ri - r));
        if (a <= 0) return 0.0f;
        // Needs no test for zero: the return above has already dropped the pixels within 116.5 of
        // the centre.
        const float sx = dx / r, sy = dy / r;
        float slope, knurl = 0;
        if (r < 128) { // inner bevel falling towards the lens
            slope = -1.3f * (1 - (r - ri) / (128 - ri));
        } else if (r < 137) {
            slope = 0.15f;
        } else {
            // Starts level and falls away to the outside. The phase turns the 90 ridges, so two
            // rings can differ in their knurl.
            slope = 1.1f * (r - 137) / (ro - 137);
            knurl = 0.8f * std::sin(90.0f * th + phase);
        }
        const Vec n = normalise({sx * slope - sy * knurl, sy * slope + sx * knurl, 1});
        float v = std::min(chrome(n) * shade, 1.0f) + 0.02f * (vnoise(r * 3, th * 10, 53) - 0.5f);
        col = grey(v);
        if (glint) {
            // A narrow band 4 pixels outside the lens radius, faded out on both sides within some
            // 10 pixels.
            const float band = std::exp(-std::pow((r - (ri + 4)) / 4.5f, 2.0f));
            // Strongest at 2.4 radians clockwise from the top, the lower right, opposite the
            // light; 0.35 of it remains on the far side.
            const float side = 0.35f + 0.65f * std::max(std::cos(th - 2.4f), 0.0f);
            col = mix(col, *glint, clamp01(band * side * 1.1f));
        }
        return a;
    });
    return img;
}

// A dark green printed-circuit disc.
Img circuit_disc() {
    Img img(300, 300);
    const float c = 149.5f, R = 148.0f;
    struct Seg {
        float ax, ay, bx, by;
    };
    // The layout is worked out once, before painting, in pixels from the centre. Each pixel is
    // then compared with the finished list.
    std::vector<Seg> traces;
    std::vector<std::array<float, 2>> pads;
    Rng rng{77};
    for (int i = 0; i < 26; ++i) {
        // Snaps to a grid of 12 pixels. The random value spans -100 to 100, so starting points lie
        // between -96 and 96.
        float x = std::round((rng.next() - 0.5f) * 200 / 12) * 12;
        float y = std::round((rng.next() - 0.5f) * 200 / 12) * 12;
        pads.push_back({x, y});
        // One to three pieces a trace, each starting where the last one ended.
        const int turns = 1 + static_cast<int>(rng.next() * 3);
        for (int k = 0; k < turns; ++k) {
            const int dir = static_cast<int>(rng.next() * 8);
            const float len = 12 + std::floor(rng.next() * 5) * 12;
            const float ang = dir * pi / 4;
            // Rounding turns the cosine and sine of the eight directions into -1, 0 or 1. At 45
            // degrees 0.71 becomes 1, so diagonal pieces also end on the grid and no piece has
            // zero length, which segment() needs.
            const float nx = x + std::round(std::cos(ang)) * len, ny = y + std::round(std::sin(ang)) * len;
            traces.push_back({x, y, nx, ny});
            x = nx, y = ny;
        }
        pads.push_back({x, y});
    }
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy);
        const float a = cover(r - R);
        if (a <= 0) return 0.0f;
        const float weave = 0.015f * (vnoise(x / 2, y / 2, 61) - 0.5f) + 0.01f * std::sin(x * 0.9f) * std::sin(y * 0.9f);
        col = Rgb{0.035f, 0.16f, 0.075f} + grey(weave);
        // The nearest trace decides and the colour is laid on once, so crossings look the same as
        // the rest. The start value is far enough away to give no coverage.
        float d = 1e9f;
        for (const auto& s : traces) d = std::min(d, segment(dx, dy, s.ax, s.ay, s.bx, s.by));
        col = mix(col, Rgb{0.08f, 0.32f, 0.14f}, cover(d - 2.2f));
        // Pads come after the traces and cover them: a metal disc of radius 5.5, then the dark
        // hole of 2.2 in it.
        for (const auto& p : pads) {
            const float pr = std::hypot(dx - p[0], dy - p[1]);
            col = mix(col, Rgb{0.72f, 0.58f, 0.28f}, cover(pr - 5.5f));
            col = mix(col, Rgb{0.02f, 0.05f, 0.03f}, cover(pr - 2.2f));
        }
        // The last factor is a slope of light across the disc: 100 pixels left of and above the
        // centre it is about 1.08, and as much less on the opposite side.
        col = col * (1 - 0.35f * smooth(R - 8, R, r)) * (1.0f - 0.12f * (dx + dy) / (2 * R));
        return a;
    });
    return img;
}

// A brass spoked wheel; the running surface (the rim's inner edge) at 0.90
// of the half width.
Img wire_wheel() {
    Img img(300, 300);
    const float c = 149.5f, rim = 0.90f * 150.0f;
    const Rgb brass{0.78f, 0.60f, 0.28f};
    img.paint([&](float x, float y, Rgb& col) {
        const float dx = x - c, dy = y - c, r = std::hypot(dx, dy), th = std::atan2(dx, -dy);
        float a = 0;
        // Rim band from the running surface outwards.
        const float band = std::max(rim - r, r - (rim + 9));
        const float ra = cover(band);
        if (ra > 0) {
            // -1 at the inner edge, 1 at the outer. Used as the sine of the tilt, it shades the
            // band like a round wire. The clamp matters for the half pixel beyond each edge, where
            // the square root below would get a negative number.
            const float u = std::clamp((r - rim) / 9 * 2 - 1, -1.0f, 1.0f);
            const Vec n = normalise({dx / r * u, dy / r * u, std::sqrt(1 - u * u) + 0.05f});
            col = brass * std::min(chrome(n) * 1.1f, 1.2f);
            a = ra;
        }
        // Rungs of the running surface, seen end-on as beads on the rim.
        const float step = 2 * pi / 48;
        // Rounds the angle to the nearest of 48 places, so each pixel is measured against one bead
        // and not against all of them.
        const float near = std::round(th / step) * step;
        // Turns the angle back into a position. Sine for x and minus cosine for y match the
        // clockwise-from-up angle taken with atan2(dx, -dy).
        const float bx = (rim + 4.5f) * std::sin(near), by = -(rim + 4.5f) * std::cos(near);
        const float bead = cover(std::hypot(dx - bx, dy - by) - 3.2f);
        if (bead > 0) {
            // Where nothing has been drawn yet, col is still black; starting from brass keeps the
            // soft edge of the bead from turning dark. The spokes and the hub do the same.
            col = mix(a > 0 ? col : brass, brass * 1.25f, bead);
            a = std::max(a, bead);
        }
        // Spokes and hub.
        const float sstep = 2 * pi / 12;
        const float sn = std::round(th / sstep) * sstep;
        const float sd = segment(dx, dy, 0, 0, (rim + 1) * std::sin(sn), -(rim + 1) * std::cos(sn)) - 1.6f;
        // Ends the spokes 1 pixel into the rim band, so they touch it without running across it.
        const float sa = r < rim + 1 ? cover(sd) : 0.0f;
        if (sa > 0) {
            col = mix(a > 0 ? col : brass, brass * 0.85f, sa);
            a = std::max(a, sa);
        }
        const float hub = cover(r - 15);
        if (hub > 0) {
            const float k = std::min(r / 15, 1.0f);
            const Vec n = normalise({dx / 15, dy / 15, std::sqrt(std::max(1 - k * k, 0.0f)) + 0.1f});
            col = mix(a > 0 ? col : brass, brass * std::min(chrome(n) * 1.1f, 1.2f), hub);
            a = std::max(a, hub);
        }
        col = {std::min(col.r, 1.0f), std::min(col.g, 1.0f), std::min(col.b, 1.0f)};
        return a;
    });
    return img;
}

// ---- SVG-drawn pictures: the hamster ------------------------------------------------

Img from_picture(const canvas::Picture& pic) {
    Img img(pic.width(), pic.height());
    pic.flush();
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            // The picture holds colours multiplied by alpha, whereas Img holds straight ones;
            // without the conversion soft edges would come out too dark.
            const canvas::Color c = canvas::unpremultiply(pic.pixel(x, y));
            float* d = img.at(x, y);
            d[0] = static_cast<float>(c.r), d[1] = static_cast<float>(c.g), d[2] = static_cast<float>(c.b);
            d[3] = static_cast<float>(c.a);
        }
    return img;
}

Img render_svg(const std::string& body, int w, int h) {
    // The size and the viewBox are the same, so one unit in the body is one pixel.
    const std::string text = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) +
                             "' height='" + std::to_string(h) + "' viewBox='0 0 " + std::to_string(w) +
                             " " + std::to_string(h) + "'>" + body + "</svg>";
    const canvas::FontDb fonts;
    auto doc = canvas::svg::Document::parse(text, fonts);
    auto pic = canvas::Picture::make(w, h);
    if (!doc || !pic) {
        // Reports the document's error if parsing failed, otherwise that of the picture.
        std::fprintf(stderr, "zt41-picture-gen: SVG: %s\n", doc ? pic.error().c_str() : doc.error().c_str());
        // Ends the whole program, so callers can count on getting a picture.
        std::exit(1);
    }
    doc->render(*pic);
    return from_picture(*pic);
}

std::string num(float v) {
    char b[32];
    // Two decimals are finer than the drawing needs. The decimal sign must be a point, because a
    // comma separates numbers in SVG path data.
    std::snprintf(b, sizeof b, "%.2f", static_cast<double>(v));
    return b;
}

// Must come once at the start of a body that uses url(#fur) or url(#belly). Gradient positions are
// fractions of each shape's own box by default, so one definition fits ellipses of different
// sizes.
const char* const fur_defs =
    "<defs><radialGradient id='fur' cx='0.45' cy='0.35' r='0.7'>"
    "<stop offset='0' stop-color='#e0a466'/><stop offset='0.7' stop-color='#c07c40'/>"
    "<stop offset='1' stop-color='#8a5428'/></radialGradient>"
    "<radialGradient id='belly' cx='0.5' cy='0.3' r='0.7'>"
    "<stop offset='0' stop-color='#fbf3e6'/><stop offset='1' stop-color='#e2cfb4'/></radialGradient></defs>";

// One running frame (230 x 120) at phase i of 8, facing left, feet on the
// bottom edge.
std::string hamster_frame(int i, float ox) {
    // An eighth of a turn for each frame. Frame 8 would equal frame 0, so the run loops without a
    // jump.
    const float ph = 2 * pi * static_cast<float>(i) / 8;
    // The body rises and falls twice in one cycle of the legs, by 2.5 pixels each way.
    const float bob = 2.5f * std::sin(2 * ph);
    std::string s = "<g transform='translate(" + num(ox) + " " + num(bob) + ")'>";
    auto leg = [&](float hx, float hy, float phase, const char* colour) {
        // The foot moves backwards, to the right, during the half cycle in which its lift is zero,
        // and forwards while it is raised. That makes it seem to push against the ground.
        const float fx = hx + 17 * std::cos(ph + phase);
        const float lift = std::max(0.0f, 9 * std::sin(ph + phase));
        // The group is shifted by bob, so bob is taken off here to keep a planted foot still. Its
        // ellipse is then centred at 116 with a radius of 4 and ends at 120, the bottom edge.
        const float fy = 115.5f - bob - lift;
        const float kx = (hx + fx) / 2 - 4, ky = (hy + fy) / 2;
        return "<path d='M " + num(hx) + " " + num(hy) + " Q " + num(kx) + " " + num(ky) + " " + num(fx) + " " +
               num(fy) + "' fill='none' stroke='" + colour + "' stroke-width='9' stroke-linecap='round'/>" +
               "<ellipse cx='" + num(fx - 3) + "' cy='" + num(fy + 0.5f) + "' rx='7' ry='4' fill='" + colour + "'/>";
    };
    // The two far legs, in the darker colour, come before the body so that it covers their tops;
    // the near legs follow at the end. The far front leg shares its phase with the near hind leg
    // and the other two share theirs, as in a trot.
    s += leg(74, 92, pi, "#c99a86");
    s += leg(168, 92, 0, "#c99a86");
    s += "<ellipse cx='196' cy='70' rx='9' ry='6' fill='#e8b9a5'/>";
    s += "<ellipse cx='120' cy='68' rx='80' ry='38' fill='url(#fur)'/>";
    s += "<ellipse cx='112' cy='86' rx='58' ry='18' fill='url(#belly)'/>";
    s += "<ellipse cx='52' cy='64' rx='36' ry='31' fill='url(#fur)'/>";
    s += "<ellipse cx='44' cy='78' rx='21' ry='13' fill='url(#belly)'/>";
    s += "<ellipse cx='66' cy='35' rx='11' ry='13' fill='#a8643a'/>";
    s += "<ellipse cx='66' cy='37' rx='6' ry='8' fill='#e7a59c'/>";
    s += "<circle cx='38' cy='57' r='5.5' fill='#140d0a'/><circle cx='36.5' cy='55.5' r='1.8' fill='#fff'/>";
    s += "<circle cx='17' cy='66' r='4.5' fill='#e38d96'/>";
    s += "<path d='M 22 70 L 2 66 M 22 72 L 3 75 M 24 73 L 8 82' stroke='#5a4030' stroke-width='0.9' "
         "stroke-opacity='0.7' fill='none'/>";
    s += leg(58, 90, 0, "#ebc2b0");
    s += leg(152, 92, pi, "#ebc2b0");
    s += "</g>";
    return s;
}

Img hamster_sheet() {
    std::string body = fur_defs;
    // Frames stand side by side 230 pixels apart, and 8 * 230 is the 1840 width passed below. A
    // different frame width or number has to be changed in both.
    for (int i = 0; i < 8; ++i) body += hamster_frame(i, static_cast<float>(i * 230));
    return render_svg(body, 1840, 120);
}

// The hamster curled up asleep, resting on the bottom edge.
Img hamster_asleep() {
    std::string body = fur_defs;
    // The lowest shape of the picture: 172 + 116.5 = 288.5 in a height of 289. Moving it up would
    // leave the animal floating.
    body += "<ellipse cx='158' cy='172' rx='132' ry='116.5' fill='url(#fur)'/>";
    body += "<ellipse cx='250' cy='226' rx='22' ry='14' fill='#e8b9a5'/>";
    body += "<path d='M 60 120 Q 150 60 250 140' stroke='#8a5428' stroke-width='3' stroke-opacity='0.35' fill='none'/>";
    body += "<ellipse cx='92' cy='206' rx='66' ry='58' fill='url(#fur)'/>";
    body += "<ellipse cx='88' cy='232' rx='50' ry='32' fill='url(#belly)'/>";
    body += "<ellipse cx='118' cy='150' rx='17' ry='20' fill='#a8643a'/>";
    body += "<ellipse cx='118' cy='153' rx='9' ry='12' fill='#e7a59c'/>";
    body += "<path d='M 62 196 Q 74 206 88 196' stroke='#140d0a' stroke-width='3.5' fill='none' stroke-linecap='round'/>";
    body += "<circle cx='38' cy='222' r='6' fill='#e38d96'/>";
    body += "<ellipse cx='70' cy='262' rx='14' ry='9' fill='#ebc2b0'/><ellipse cx='104' cy='266' rx='14' ry='9' fill='#ebc2b0'/>";
    return render_svg(body, 300, 289);
}

// ---- Textures --------------------------------------------------------------------------

// Walnut: long grain running across the picture (it is stretched horizontally).
Img walnut() {
    Img img(1400, 788);
    // Inside this function `light` is the pale wood colour and hides the light direction of the
    // same name.
    const Rgb dark{0.17f, 0.095f, 0.05f}, light{0.43f, 0.26f, 0.14f};
    img.paint([&](float x, float y, Rgb& col) {
        // Shifts each row by a smooth amount of up to 93 pixels, from broad bends to small
        // ripples. The grain lines follow these shifts instead of running straight.
        const float warp = 60 * fbm(x / 700, y / 260, 2, 2) + 26 * fbm(x / 260, y / 70, 3, 3) +
                           7 * fbm(x / 70, y / 18, 5, 2);
        const float v = y + warp;
        const float ring = 0.5f + 0.5f * std::sin(2 * pi * v / 15.0f + 6 * fbm(x / 500, y / 150, 19, 2));
        // The fourth power thins the lines: a half-way value of 0.5 drops to 0.06, so just the
        // crests darken the wood.
        const float lines = std::pow(ring, 4.0f);
        // Cells 22 pixels long and 1.6 high give short streaks along the grain.
        const float fibre = vnoise(x / 22, y / 1.6f, 7) - 0.5f;
        const float broad = fbm(x / 400, y / 120, 11, 2) - 0.5f;
        const float t = clamp01(0.62f + 0.55f * broad - 0.42f * lines + 0.10f * fibre);
        col = mix(dark, light, t);
        return 1.0f;
    });
    return img;
}

// The panel's paint: dark grain with patches, tiling every 1024 pixels.
Img face_grain() {
    Img img(1024, 1024);
    img.paint([&](float x, float y, Rgb& col) {
        // 1024 / 128 is 8 cells, the same as the period given, which is what makes the tile join
        // up. For the fine grain it is 1024 / 2 = 512. A new size or scale needs new periods.
        const float patches = fbm(x / 128, y / 128, 13, 3, 8, 8) - 0.5f;
        const float grain = vnoise(x / 2, y / 2, 17, 512, 512) - 0.5f;
        // Written in 8-bit levels: 27.8 on average, up to 8 either way from the patches and 2.5
        // from the grain.
        const float v = (27.8f + 16.0f * patches + 5.0f * grain) / 255.0f;
        col = grey(v);
        return 1.0f;
    });
    return img;
}

// Brushed black metal of the nameplate.
Img black_bar() {
    Img img(1044, 328);
    img.paint([&](float x, float y, Rgb& col) {
        // The same rounded rectangle as in rocker(), with corners of 12 pixels and half coverage
        // on the outermost row.
        const float qx = std::max(std::abs(x + 0.5f - 522) - (522 - 12), 0.0f);
        const float qy = std::max(std::abs(y + 0.5f - 164) - (164 - 12), 0.0f);
        const float a = cover(std::hypot(qx, qy) - 12 + 0.5f);
        // Cells 80 pixels long and 1.3 high look like brush marks along the bar.
        const float brush = vnoise(x / 80, y / 1.3f, 71) - 0.5f;
        const float sweep = 0.025f * std::exp(-std::pow((x - 330) / 260, 2.0f));
        float v = 0.055f + 0.028f * brush + sweep;
        // A light edge over the top 5 pixels and a slightly darker one over the last 10.
        v += 0.10f * (1 - smooth(0, 5, y)) - 0.03f * smooth(318, 328, y);
        col = grey(v);
        return a;
    });
    return img;
}

// The ribbed black drum of the pitch and modulation wheels.
Img wheel_face() {
    Img img(112, 320);
    img.paint([&](float x, float y, Rgb& col) {
        const float v = (y + 0.5f - 160) / 160;
        // Brightest at mid height; squared below, it falls to about 0.13 at both ends, which makes
        // the strip look like a drum curving away.
        const float curve = std::cos(v * 1.2f);
        const float rib = std::sin(2 * pi * (y + 0.5f) / 10);
        const float side = 1 - 0.5f * std::pow(std::abs(x + 0.5f - 56) / 56, 4.0f);
        // Multiplying the rib by its own size sharpens it but keeps the sign, so the grooves still
        // darken: -0.5 gives -0.25.
        const float val = (0.07f + 0.05f * rib * std::abs(rib) + 0.08f * curve * curve) * side;
        col = grey(std::max(val, 0.0f));
        return 1.0f;
    });
    return img;
}

// Dark green glass with a fine grid.
Img display_glass() {
    Img img(900, 507);
    img.paint([&](float x, float y, Rgb& col) {
        const bool line = static_cast<int>(x) % 5 == 0 || static_cast<int>(y) % 5 == 0;
        const float top = 1 - (y + 0.5f) / 507;
        Rgb c{0.015f, 0.06f + 0.03f * top, 0.035f};
        if (line) c = c + Rgb{0.006f, 0.022f, 0.012f};
        // A slanted reflection whose middle moves from x = 200 at the top to about 605 at the
        // bottom.
        const float band = std::exp(-std::pow((x - 0.8f * y - 200) / 120, 2.0f));
        col = c + Rgb{0.02f, 0.04f, 0.03f} * band;
        return 1.0f;
    });
    return img;
}

// A dark rounded square key cap.
Img key_cap() {
    Img img(256, 255);
    img.paint([&](float x, float y, Rgb& col) {
        const float px = x + 0.5f - 128, py = y + 0.5f - 127.5f;
        const float qx = std::max(std::abs(px) - (124 - 34), 0.0f), qy = std::max(std::abs(py) - (123 - 34), 0.0f);
        // Distance to a rounded rectangle with half sides of 124 and 123 and corners of 34; it is
        // -34 in the middle part.
        const float d = std::hypot(qx, qy) - 34;
        const float a = cover(d);
        if (a <= 0) return 0.0f;
        const float t = smooth(-16, 0, d); // the rounded edge
        // In effect the sign of px and py. The small addition avoids 0 / 0 on row 127, where py is
        // zero.
        const float ex = px / (std::abs(px) + 1e-3f), ey = py / (std::abs(py) + 1e-3f);
        // The axis with the larger offset gets the full tilt and the other 0.3, so each pixel
        // leans mainly towards one of the four sides.
        const float wx = std::abs(px) > std::abs(py) ? 1.0f : 0.3f, wy = std::abs(py) >= std::abs(px) ? 1.0f : 0.3f;
        const Vec n = normalise({ex * wx * 1.4f * t, ey * wy * 1.4f * t, 1});
        // Takes most light away at the centre, 0.04, and less further out, so the top looks
        // slightly hollow.
        const float dish = 0.04f * (1 - std::hypot(px, py) / 180);
        const float v = 0.22f + 0.22f * std::max(dot(n, light), 0.0f) - dish +
                        0.02f * (vnoise(x / 2, y / 2, 83) - 0.5f);
        col = Rgb{v, v, v * 1.03f};
        return a;
    });
    return img;
}

// A key of the drawn keyboard filling exactly [x0, x1) x [y0, y1).
Img key(int w, int h, int x0, int y0, int x1, int y1, bool white) {
    Img img(w, h);
    const float kw = static_cast<float>(x1 - x0), kh = static_cast<float>(y1 - y0);
    img.paint([&](float x, float y, Rgb& col) {
        // A hard test without softened edges: pixels inside the rectangle are fully opaque and the
        // rest stay transparent, so its limits can be measured exactly. x1 and y1 are the first
        // column and row outside.
        if (x < x0 || x >= x1 || y < y0 || y >= y1) return 0.0f;
        const float u = (x + 0.5f - x0) / kw, v = (y + 0.5f - y0) / kh;
        const float side = std::min(x + 0.5f - x0, x1 - x - 0.5f);
        const float front = y1 - y - 0.5f;
        if (white) {
            Rgb c = Rgb{0.94f, 0.92f, 0.86f} * (0.97f + 0.03f * (1 - v));
            c = c * (0.86f + 0.14f * smooth(0, 6, side));
            // The last 52 pixels are the front lip: darker, 0.84 of the colour at its middle, with
            // a light line along its upper edge.
            if (front < 52) c = c * (0.80f + 0.08f * (front / 52)) + grey(0.12f * smooth(49, 52, front) * (1 - smooth(52, 53, front)));
            c = c + grey(0.01f * (vnoise(u * 60, v * 400, 91) - 0.5f));
            col = c;
        } else {
            const float bev = smooth(0, 22, side);
            // The sides slope over 22 pixels. The left one gets the full extra light and the right
            // one 0.55 of it, as the light comes from the left.
            float val = 0.05f + 0.13f * (1 - bev) * (x + 0.5f - x0 < kw / 2 ? 1.0f : 0.55f);
            // Replaces the value for the front 70 pixels, so the side slopes do not continue
            // there; the gloss stripe added next is also left out of that part.
            if (front < 70) val = 0.09f + 0.05f * (front / 70);
            val += 0.04f * std::exp(-std::pow((u - 0.3f) / 0.06f, 2.0f)) * (front >= 70 ? 1.0f : 0.0f);
            col = grey(val);
        }
        return 1.0f;
    });
    return img;
}

// ---- Adjustments and output -----------------------------------------------------------

float luma(const float* p, bool video) {
    // Two sets of weights: those of BT.709 for video, otherwise the rounded 0.30, 0.59 and 0.11.
    // Both are applied to the stored values as they are, and a target is tied to the set it was
    // measured with.
    return video ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : 0.3f * p[0] + 0.59f * p[1] + 0.11f * p[2];
}

// Scales the colours so that the alpha-weighted mean luma is `target` (0..1).
void set_mean_luma(Img& img, float target, bool video) {
    double sum = 0, weight = 0;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const float* p = img.at(x, y);
            sum += static_cast<double>(luma(p, video)) * p[3];
            weight += p[3];
        }
    // An empty or black picture has no mean to scale and is left as it is; going on would divide
    // by zero.
    if (weight <= 0 || sum <= 0) return;
    const float k = static_cast<float>(target / (sum / weight));
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            float* p = img.at(x, y);
            // The mean meets the target as long as no channel is cut off here. For example, a mean
            // of 0.40 and a target of 0.42 scale by 1.05, and a channel at 0.97 then stops at 1.
            for (int i = 0; i < 3; ++i) p[i] = std::min(p[i] * k, 1.0f);
        }
}

// Rounds to the nearest level, so 0.5 becomes 128. The clamp catches highlights above 1 before the
// cast to 8 bits.
std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255.0f)); }

// Writes 8-bit rows of the given colour type, compressed as tightly as zlib
// goes (all row filters tried).
bool encode(std::FILE* f, const std::vector<std::uint8_t>& data, int w, int h, ColourType type) {
    const std::size_t row = data.size() / static_cast<std::size_t>(h);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this point, so it has to be set before the first
    // call that writes. The pointers do not change afterwards and still hold when the cleanup
    // runs.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // libpng writes through the file but does not close it; that stays with the caller.
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    // The colour type goes in as a plain number, so the values of ColourType have to be PNG's own
    // codes.
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, static_cast<int>(type),
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) png_write_row(png, &data[static_cast<std::size_t>(y) * row]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_png(const std::string& path, const Img& img, ColourType type) {
    // A type other than grey or RGB is written with four channels.
    const int channels = type == ColourType::Grey ? 1 : type == ColourType::Rgb ? 3 : 4;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(img.w) * img.h * channels);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const float* p = img.at(x, y);
            std::uint8_t* o = &data[(static_cast<std::size_t>(y) * img.w + x) * channels];
            if (channels == 1) {
                // Takes the red channel alone, so a picture listed as grey must be drawn with
                // three equal channels. Alpha is dropped for grey and RGB.
                o[0] = byte(p[0]);
            } else {
                const std::uint8_t a = channels == 4 ? byte(p[3]) : 255;
                // Pixels whose alpha rounds to 0 get a black colour, which makes the invisible
                // areas uniform. Without an alpha channel a is 255 and the colour is kept.
                for (int i = 0; i < 3; ++i) o[i] = a == 0 ? 0 : byte(p[i]);
                if (channels == 4) o[3] = a;
            }
        }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = encode(f, data, img.w, img.h, type);
    // fclose comes first so that the file is closed even after a failed encode. Its result counts
    // too, as the last buffered bytes are written there.
    return std::fclose(f) == 0 && written;
}

Img make(File f) {
    // One set of colours for each lamp, passed whole to both its pictures; lens() picks what the
    // lit or dark one needs.
    const Rgb amber_dark{0.36f, 0.19f, 0.035f}, amber_lit{1.0f, 0.60f, 0.12f}, amber_core{1.0f, 0.93f, 0.65f};
    const Rgb blue_dark{0.04f, 0.085f, 0.26f}, blue_lit{0.30f, 0.55f, 1.0f}, blue_core{0.85f, 0.93f, 1.0f};
    const Rgb amber_glint{1.0f, 0.62f, 0.16f}, blue_glint{0.30f, 0.58f, 1.0f};
    switch (f) {
    case File::Walnut: return walnut();
    case File::FaceGrain: return face_grain();
    case File::FlutedKnob: return knob({0.978f, 0.578f, 24, false, 101});
    case File::LargeKnob: return knob({0.989f, 0.653f, 0, false, 103});
    case File::PointerKnob: return knob({0.78f, 0.43f, 20, true, 107});
    case File::BlueRocker: {
        Img r = rocker(512, 194, {0.20f, 0.42f, 0.90f}, 113);
        // Levels the drawn rocker to a fixed mean. Both rockers get the same 0.42, although blue
        // and orange differ in luma for similar channel values.
        set_mean_luma(r, 0.42f, false);
        return r;
    }
    case File::OrangeRocker: {
        Img r = rocker(512, 181, {0.95f, 0.45f, 0.10f}, 127);
        set_mean_luma(r, 0.42f, false);
        return r;
    }
    case File::WheelFace: return wheel_face();
    case File::RedJewel: return red_jewel();
    case File::Jack: return jack();
    case File::Screw: return screw();
    case File::ToggleUp: return toggle(2);
    case File::ToggleMiddle: return toggle(1);
    case File::ToggleDown: return toggle(0);
    case File::AmberUnlit: return lens(amber_dark, amber_lit, amber_core, false);
    case File::AmberLit: return lens(amber_dark, amber_lit, amber_core, true);
    case File::BlueUnlit: return lens(blue_dark, blue_lit, blue_core, false);
    case File::BlueLit: return lens(blue_dark, blue_lit, blue_core, true);
    case File::Bezel1: return bezel(1.0f, 0.0f, nullptr);
    // Same shade and phase as Bezel1, so the ring matches pixel for pixel apart from the glint.
    // Bezel3 and Bezel4 form such a pair too.
    case File::Bezel2: return bezel(1.0f, 0.0f, &amber_glint);
    case File::Bezel3: return bezel(0.92f, 1.3f, nullptr);
    case File::Bezel4: return bezel(0.92f, 1.3f, &blue_glint);
    case File::CircuitDisc: return circuit_disc();
    case File::WireWheel: return wire_wheel();
    case File::HamsterSheet: return hamster_sheet();
    case File::SleepingHamster: return hamster_asleep();
    case File::BlackBar: return black_bar();
    case File::DisplayGlass: return display_glass();
    case File::KeyCap: {
        Img k = key_cap();
        // Measured with the video weights, unlike the rockers, so the two targets cannot be
        // compared directly.
        set_mean_luma(k, 0.29f, true);
        return k;
    }
    // The rectangle is 171 by 1385 pixels; the rest of the picture stays transparent.
    case File::WhiteKey: return key(1024, 1536, 427, 81, 598, 1466, true);
    case File::BlackKey: return key(1176, 1337, 497, 49, 678, 1281, false);
    }
    // Reached for a value without a case. The tiny picture then fails the size comparison in
    // main() unless 1 x 1 is what is listed.
    return Img(1, 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zt41-picture-gen OUT_DIR [NAME...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Empty when no names follow the folder, which means that the whole list is drawn. The check
    // on argc above keeps argv + 2 from passing the end.
    const std::vector<std::string_view> only(argv + 2, argv + argc);
    int failed = 0;
    for (std::size_t i = 0; i < zt41_panel::skin::file_count; ++i) {
        // The index serves both for the table and, below, as the File value, so the table must be
        // in the order of the enumeration.
        const auto& listing = zt41_panel::skin::files[i];
        if (!only.empty() && std::find(only.begin(), only.end(), listing.name) == only.end()) continue;
        const Img img = make(static_cast<File>(i));
        // Compared before anything is written, so a picture of the wrong size does not replace a
        // file. The loop goes on, and one run shows the other problems as well.
        if (img.w != static_cast<int>(listing.width) || img.h != static_cast<int>(listing.height)) {
            // The name is printed with its length because a string_view need not end in a zero
            // byte.
            std::fprintf(stderr, "%.*s: drawn %d x %d, listed %u x %u\n", static_cast<int>(listing.name.size()),
                         listing.name.data(), img.w, img.h, listing.width, listing.height);
            ++failed;
            continue;
        }
        // The folder has to exist already; opening a file does not create it.
        const std::string path = dir + "/" + std::string(listing.name) + ".png";
        if (!write_png(path, img, listing.colour)) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            ++failed;
        }
    }
    // 0 when each requested picture was written, 1 after a failure; 2 is kept for wrong usage.
    return failed == 0 ? 0 : 1;
}
