/*
 * Draws the worn look of the lower band into a frame of its own and reports which box changed.
 * render_at() advances the drops, compares the scene with the last one drawn, widens the damage to
 * whole elements and hands it to paint(). paint() first restores the clip from base_, which is the
 * panel's pixels with the unlit layer on top, and then adds lit tabs, readouts, drops, name line,
 * marks and labels in that order. Finished blocks of pixels are kept for reuse and stay valid only
 * while base_ is unchanged beneath them, so make_base() ends with forget().
 */
#include "zt41_panel/strip_worn.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "canvas/geometry.hpp"
#include "canvas/png.hpp"
#include "kelmer_materials/font.hpp"
#include "kelmer_materials/paint.hpp"
#include "kelmer_materials/star.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/stop.hpp"
#include "zt41_panel/strip.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_panel::strip::worn {

namespace {

// A scale that is NaN, infinite, zero or negative becomes 1, so sizes and divisions further on
// have a positive finite factor.
double usable(double s) noexcept { return std::isfinite(s) && s > 0 ? s : 1.0; }

// Picture side in pixels, from 1 to 1000000. The negated test also sends NaN to 1, because a
// comparison with NaN is false.
int side(double v) noexcept {
    if (!(v >= 1)) return 1;
    return v < 1e6 ? static_cast<int>(std::round(v)) : 1000000;
}

// Converting a double outside int's range is undefined, so values are held to plus or minus 1e9
// first. NaN fails the first comparison and ends at the lower bound.
int to_int(double v) noexcept {
    if (!(v > -1e9)) return -1000000000;
    if (!(v < 1e9)) return 1000000000;
    return static_cast<int>(v);
}

// No box yet means nothing to join, which lets callers start from an empty optional and gather
// damage piece by piece.
Box unite(const std::optional<Box>& a, const Box& b) {
    if (!a) return b;
    return {std::min(a->x0, b.x0), std::min(a->y0, b.y0), std::max(a->x1, b.x1), std::max(a->y1, b.y1)};
}

// A box wholly outside comes back with its edges crossed, so callers test empty() before they use
// the result for rows or sizes.
Box clip_to(Box b, int w, int h) {
    return {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, w), std::min(b.y1, h)};
}

// The right and bottom edges are exclusive, so boxes that just touch do not overlap.
bool overlaps(const Box& r, const Box& b) {
    return r.x0 < b.x1 && b.x0 < r.x1 && r.y0 < b.y1 && b.y0 < r.y1;
}

// A finite value; NaN and infinities count as 0.
double finite(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

// The area the drops may paint, in band pixels: 4 units inside the placement window on each side.
// The window's top, 1539, gives 1539 + 4 - 925 = 618.
Box field_box(double s) {
    return {to_int(std::trunc(1063 * s)), to_int(std::trunc(618 * s)), to_int(std::ceil(2283 * s)),
            to_int(std::ceil(734 * s))};
}

// The cap is 150 by 60; the box adds 40 on every side for the glow around it. Tabs in one group
// would overlap at 156 apart, but at most one tab per group is lit.
Box button_box(double s, double c) { return element_box(s, c - 115, 1153 - 70, c + 115, 1153 + 70); }

Box readout_box(double s, std::size_t r) {
    const auto [x, y] = readout_corner[r];
    return element_box(s, x - 10, y - 10, x + 166, y + 94);
}

// The half-width h is half of the drawn width, 85 for Save and 43 for the other caps, plus 2 of
// margin. The name window is far wider and has name_box() instead.
Box bar_box(double s, BarTarget b) {
    const double x = bar_x(b), h = b == BarTarget::Save ? 85 : 43;
    return element_box(s, x - h - 2, 947, x + h + 2, 1013);
}

Box name_box(double s) { return element_box(s, 254, 947, 2470, 1013); }

// The dashed outline is drawn 4 outside the span with a stroke of 4, so its paint ends 6 outside;
// the box allows 8. An index without a span gives no box, as an absent ring does.
std::optional<Box> ring_box(double s, std::optional<std::uint8_t> ring) {
    if (!ring) return std::nullopt;
    const auto sp = span(*ring);
    if (!sp) return std::nullopt;
    return element_box(s, sp->x0 - 8, sp->y0 - 8, sp->x1 + 8, sp->y1 + 8);
}

// Dot patterns of seven rows by five columns. name_line() tests bit 16 >> j for column j, so the
// highest of the five bits is the left column.
constexpr std::array<std::uint8_t, 7> star_rows{4, 4, 31, 14, 14, 27, 17};
constexpr std::array<std::uint8_t, 7> arrow_down{0, 31, 31, 14, 14, 4, 0};
constexpr std::array<std::uint8_t, 7> arrow_up{0, 4, 14, 14, 31, 31, 0};

// Dots stand 5 units apart. Cores of radius 1.8 stay separate, while halos of radius 3.78 run into
// each other; two paths let each be filled once with its own opacity.
void add_dots(canvas::Path& halo, canvas::Path& core, double x, double y, double s) {
    halo.add_circle(x * s, y * s, 3.78 * s);
    core.add_circle(x * s, y * s, 1.8 * s);
}

} // namespace

// Takes face coordinates and gives band pixels: y loses 925, edges round outwards, and one more
// pixel is added for anti-aliasing. At s = 0.5, button_box() for x 673 gives x 278 to 395 and y 78
// to 150.
Box element_box(double s, double x0, double y0, double x1, double y1) noexcept {
    return {to_int(std::floor(x0 * s)) - 1, to_int(std::floor((y0 - 925) * s)) - 1, to_int(std::ceil(x1 * s)) + 1,
            to_int(std::ceil((y1 - 925) * s)) + 1};
}

// ---- Sparse -------------------------------------------------------------------

Sparse::Sparse(canvas::Picture picture) : picture_(std::move(picture)) {
    // Finds the stretches of pixels with any opacity once, so that over() can skip the transparent
    // rest on each repaint. A picture without pixels leaves the list empty, and over() then does
    // nothing.
    if (picture_.empty()) return;
    picture_.flush();
    const int w = picture_.width();
    for (int y = 0; y < picture_.height(); ++y) {
        const std::uint32_t* row = picture_.row(y);
        int x = 0;
        while (x < w) {
            if ((row[x] >> 24) == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < w && (row[x] >> 24) != 0) ++x;
            // Offsets are bytes in a tightly packed picture, whatever the real stride. With a
            // width of 10, pixels 3 to 5 of row 2 become (3 + 20) x 4 = 92 up to (6 + 20) x 4 =
            // 104.
            const std::size_t base = static_cast<std::size_t>(w) * static_cast<std::size_t>(y);
            runs_.emplace_back((start + base) * 4, (x + base) * 4);
        }
    }
}

// Blends the picture onto a target of the same size, inside r only. Pixel (x, y) goes to pixel (x,
// y), so a target of any other size is left untouched.
void Sparse::over(canvas::Picture& target, Box r) const {
    if (picture_.empty() || target.empty() || target.width() != picture_.width() ||
        target.height() != picture_.height())
        return;
    const int W = picture_.width(), H = picture_.height();
    r = clip_to(r, W, H);
    if (r.empty()) return;
    const std::size_t row_bytes = static_cast<std::size_t>(W) * 4;
    const std::size_t from = static_cast<std::size_t>(r.y0) * row_bytes;
    // The runs were gathered top to bottom and left to right, so they are sorted by start. None
    // crosses a row end, so the first run at or after row y0 misses nothing above it.
    auto it = std::lower_bound(runs_.begin(), runs_.end(), from,
                               [](const std::pair<std::size_t, std::size_t>& run, std::size_t v) {
                                   return run.first < v;
                               });
    target.flush();
    for (; it != runs_.end(); ++it) {
        const std::size_t row = it->first / row_bytes;
        if (row >= static_cast<std::size_t>(r.y1)) break;
        const int a = static_cast<int>((it->first - row * row_bytes) / 4);
        const int b = static_cast<int>((it->second - row * row_bytes) / 4);
        // A run may begin left of the box or end right of it; only the shared columns are blended,
        // since the frame outside the clip already holds its finished pixels.
        const int x0 = std::max(a, r.x0), x1 = std::min(b, r.x1);
        if (x0 >= x1) continue;
        const std::uint32_t* src = picture_.row(static_cast<int>(row));
        std::uint32_t* dst = target.row(static_cast<int>(row));
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t sw = src[x], dw = dst[x];
            // Source-over on premultiplied channels. With source alpha 128 and channel 100 over a
            // target channel of 200, inv is 127, (200 x 127 + 255) >> 8 is 100, and the sum is
            // 200.
            const std::uint32_t inv = 255 - (sw >> 24);
            std::uint32_t o = 0;
            for (int sh = 0; sh < 32; sh += 8) {
                const std::uint32_t v = (sw >> sh & 0xff) + (((dw >> sh & 0xff) * inv + 255) >> 8);
                // The cap at 255 keeps a rounding excess from carrying into the next channel of
                // the packed pixel.
                o |= std::min<std::uint32_t>(v, 255) << sh;
            }
            dst[x] = o;
        }
    }
    target.mark_dirty();
}

// ---- Liquid -----------------------------------------------------------------

namespace {

// Where one drop should be heading. The number identifies the drop from frame to frame, and
// partner is set on a mirrored twin to name the drop it belongs to.
struct Target {
    double x;
    std::uint32_t number;
    bool lit;
    std::optional<std::uint32_t> partner;
};

// Lists the drops the scene asks for. When doubled, each dot becomes a pair: dot 3 at 0.4 gives
// number 3 at 0.4 and number 1003 at -0.4. The limit of 1000 dots keeps plain numbers clear of the
// twins' range. A position that is not finite counts as 0.
std::vector<Target> targets_of(const StripScene& scene) {
    std::vector<Target> out;
    for (std::size_t i = 0; i < scene.dots.size() && i < 1000; ++i) {
        const double p = finite(scene.dots[i].position);
        const auto n = static_cast<std::uint32_t>(i);
        if (!scene.doubled) {
            out.push_back({std::clamp(p, -1.0, 1.0), n, scene.dots[i].lit, std::nullopt});
        } else {
            const double q = std::clamp(p, 0.0, 1.0);
            out.push_back({q, n, scene.dots[i].lit, std::nullopt});
            out.push_back({-q, n + 1000, scene.dots[i].lit, n});
        }
    }
    return out;
}

// Twins share the level of their dot, so 1003 reads lane 3. A missing lane or a value that is not
// finite is silent.
double lane_level(const StripScene& scene, std::uint32_t n) {
    const std::size_t i = n >= 1000 ? n - 1000 : n;
    if (i >= scene.levels.size()) return 0;
    const double v = scene.levels[i];
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

} // namespace

// Moves the drops towards the scene's targets by dt seconds and tells whether the field needs
// repainting. New drops are added first, then all are eased, and those without a target are
// removed once they have shrunk away.
bool Liquid::step(const StripScene& scene, double dt) {
    dt = std::isfinite(dt) ? std::clamp(dt, 0.0, 0.1) : 0.0;
    // Shares of the remaining distance covered in this step. The exponential makes two half steps
    // equal one whole step towards a fixed target, so the speed does not depend on the frame rate.
    // At dt = 0.1, a7 is 1 - exp(-0.7), about 0.5.
    const double a7 = 1 - std::exp(-7 * dt), a11 = 1 - std::exp(-11 * dt), a30 = 1 - std::exp(-30 * dt),
                 a5 = 1 - std::exp(-5 * dt);
    bool changed = false;
    const auto targets = targets_of(scene);
    for (const Target& t : targets) {
        if (drops_.contains(t.number)) continue;
        double x = t.x;
        // A twin starts where its partner stands now and glides to the mirrored side, so the pair
        // appears to split. targets_of() lists the partner first, so it is already in the map.
        if (t.partner) {
            const auto p = drops_.find(*t.partner);
            if (p != drops_.end()) x = p->second.x;
        }
        const double lit = t.lit ? 1 : 0;
        // Without elapsed time, as on the first frame, a drop appears at full size and level at
        // once; later ones grow from nothing.
        if (dt == 0)
            drops_[t.number] = {x, 1, lit, lane_level(scene, t.number) * lit};
        else
            drops_[t.number] = {x, 0, lit, 0};
        changed = true;
    }
    // Positions from before this step. The map runs in ascending order, so a plain drop has
    // already moved when its twin is reached; the copy lets the twin aim at the place both had at
    // the start.
    std::map<std::uint32_t, double> snapshot;
    for (const auto& [n, d] : drops_) snapshot[n] = d.x;
    for (auto it = drops_.begin(); it != drops_.end();) {
        const std::uint32_t n = it->first;
        Drop& d = it->second;
        const Drop before = d;
        const auto t = std::find_if(targets.begin(), targets.end(), [n](const Target& t) { return t.number == n; });
        // Without a target, a drop keeps its place and shrinks to size 0 with its light going out.
        // A twin that lost its target heads for its partner instead, so the pair merges.
        double ax = d.x, e = 0, f = 0;
        if (t != targets.end()) {
            ax = t->x;
            e = 1;
            f = t->lit ? 1 : 0;
        } else if (n >= 1000) {
            const auto p = snapshot.find(n - 1000);
            if (p != snapshot.end()) ax = p->second;
        }
        const double C = f * lane_level(scene, n);
        d.x += (ax - d.x) * a7;
        d.size += (e - d.size) * a11;
        d.lit += (f - d.lit) * a11;
        // The level rises quickly (rate 30) and falls slowly (rate 5), so short sounds stay
        // visible for a moment.
        d.level += (C - d.level) * (C > d.level ? a30 : a5);
        // Easing on its own only creeps closer. Snapping once all three are within 0.001 lets the
        // step report no change, and it gives size the exact 0 that the removal below tests for.
        if (std::fabs(ax - d.x) < 0.001 && std::fabs(e - d.size) < 0.001 && std::fabs(f - d.lit) < 0.001) {
            d.x = ax;
            d.size = e;
            d.lit = f;
        }
        if (std::fabs(C - d.level) < 0.002) d.level = C;
        if (!(d == before)) changed = true;
        if (t == targets.end() && !(d.size > 0)) {
            it = drops_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    const double detune = finite(scene.detune);
    // A doubled, detuned scene has a slow beat, and its phase advances only while a twin has some
    // level. With none glowing the phase rests, so an idle field is not repainted.
    if (scene.doubled && detune > 0) {
        bool glowing = false;
        for (const auto& [n, d] : drops_)
            if (n >= 1000 && d.level > 0) glowing = true;
        if (glowing) {
            // The beat is the frequency difference at a base of 220, with 1200 detune units to a
            // doubling, and at most 4 turns a second. A detune of 10 gives (2^(10/1200) - 1) x
            // 220, about 1.27 turns a second.
            const double rate = std::min((std::exp2(std::max(detune, 0.0) / 1200) - 1) * 220, 4.0);
            phase_ = std::fmod(phase_ + 2 * std::numbers::pi * rate * dt, 2 * std::numbers::pi);
            changed = true;
        }
    }
    return changed;
}

// Turns a drop into what draw() sums up: a centre in pixels and two areas, lit and unlit. h is the
// side of a pair, -1 for the twin and 1 for its partner; a drop without a twin has 0 and does not
// take part in the beat.
Liquid::Shape Liquid::shape(std::uint32_t n, const Drop& drop, double cx, double hw, double s, double detune) const {
    int h = 0;
    if (n >= 1000)
        h = -1;
    else if (drops_.contains(n + 1000))
        h = 1;
    double x = cx + hw * drop.x, g = 1;
    detune = finite(detune);
    if (h != 0 && detune > 0) {
        // The beat reaches full strength at a detune of 10 and scales with the level. Because h
        // flips its sign, the two drops of a pair sway in opposite directions by up to 1 unit, and
        // one swells by up to 7 percent while the other shrinks.
        const double k = std::min(detune / 10, 1.0) * drop.level;
        x += s * h * k * std::cos(phase_);
        g = 1 + 0.07 * h * k * std::sin(phase_);
    }
    // The lit radius runs from 25 x 0.72 = 18 units at level 0 to 25 x 1.22 = 30.5 at level 1.
    // Unlit drops have a fixed radius of 15. A half-lit drop adds to both areas, which fades one
    // into the other.
    const double r = g * s * 25 * (0.5 * drop.level + 0.72);
    return {x, r * r * drop.size * drop.lit, (15 * s) * (15 * s) * drop.size * (1 - drop.lit)};
}

// Sums a falloff of area over squared distance from each drop and adds light where the sum is
// high, so close drops flow together. It adds to the pixels already there; drawing twice without
// restoring the base would double the light.
void Liquid::draw(canvas::Picture& band, Box clip, double detune, double s) {
    Box f = field_box(s);
    if (!overlaps(f, clip) || band.empty()) return;
    f = clip_to(f, band.width(), band.height());
    if (f.empty()) return;
    std::vector<Shape> shapes;
    bool any = false;
    for (const auto& [n, d] : drops_) {
        // Position -1 to 1 maps to 574 units either side of the window's centre at 1673, so the
        // outermost centres stay 36 units inside the field box.
        const Shape sh = shape(n, d, 1673 * s, 574 * s, s, detune);
        shapes.push_back(sh);
        if (sh.lit_area > 0 || sh.unlit_area > 0) any = true;
    }
    if (!any) return;
    const int fw = f.x1 - f.x0, fh = f.y1 - f.y0;
    const std::size_t cells = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
    // The three buffers are members, so their memory is reused from frame to frame; assign() sets
    // them back to zero for this one.
    lit_.assign(cells, 0.0f);
    unlit_.assign(cells, 0.0f);
    row_.assign(static_cast<std::size_t>(fw), 0.0f);
    const double cy = 676 * s;
    std::optional<Box> u;
    for (const Shape& sh : shapes) {
        if (!(sh.lit_area > 0 || sh.unlit_area > 0) || !std::isfinite(sh.x)) continue;
        // Contributions are cut off at 4.5 radii, where a drop adds about 1 / 4.5² = 0.05, far
        // below the sum of 1 at which an edge begins. This bounds the work per drop.
        const double R = std::sqrt(std::max(sh.lit_area, sh.unlit_area)) * 4.5 + 2;
        Box b{to_int(std::trunc(sh.x - R)), to_int(std::trunc(cy - R)), to_int(std::trunc(sh.x + R)),
              to_int(std::trunc(cy + R))};
        b = {std::max(b.x0, f.x0), std::max(b.y0, f.y0), std::min(b.x1, f.x1), std::min(b.y1, f.y1)};
        if (b.empty()) continue;
        u = unite(u, b);
        const float la = static_cast<float>(sh.lit_area), ua = static_cast<float>(sh.unlit_area);
        // The squared horizontal distance is the same in every row, so it is worked out once per
        // column, measured from pixel centres.
        for (int px = b.x0; px < b.x1; ++px) {
            const double dx = px + 0.5 - sh.x;
            row_[static_cast<std::size_t>(px - f.x0)] = static_cast<float>(dx * dx);
        }
        for (int py = b.y0; py < b.y1; ++py) {
            const double dy = py + 0.5 - cy;
            const float dy2 = static_cast<float>(dy * dy);
            float* L = &lit_[static_cast<std::size_t>(py - f.y0) * fw];
            float* U = &unlit_[static_cast<std::size_t>(py - f.y0) * fw];
            for (int px = b.x0; px < b.x1; ++px) {
                const std::size_t i = static_cast<std::size_t>(px - f.x0);
                // The added 1 avoids dividing by zero at the drop's centre. For a single drop the
                // sum falls to about 1 where the distance equals its radius: 324 / (324 + 1) at 18
                // pixels.
                const float w = 1.0f / (row_[i] + dy2 + 1.0f);
                L[i] += w * la;
                U[i] += w * ua;
            }
        }
    }
    if (!u) return;
    band.flush();
    for (int py = u->y0; py < u->y1; ++py) {
        std::uint32_t* row = band.row(py);
        const float* L = &lit_[static_cast<std::size_t>(py - f.y0) * fw];
        const float* U = &unlit_[static_cast<std::size_t>(py - f.y0) * fw];
        for (int px = u->x0; px < u->x1; ++px) {
            const std::size_t i = static_cast<std::size_t>(px - f.x0);
            const float l = L[i], un = U[i];
            if (l == 0 && un == 0) continue;
            const float sum = l + un;
            // Share of lit substance, with unlit counted at half: 1 for lit only, 0.5 for unlit
            // only. The floor on the divisor guards very small sums.
            const float share = (l + 0.5f * un) / std::max(sum, 0.000001f);
            // The body begins where the sum passes 1 and is full at 1.33, which gives a soft edge.
            // Outside it only the weak halo term is left.
            const float edge = std::clamp((sum - 1) * 3, 0.0f, 1.0f);
            const float halo = std::min(0.35f * sum, 1.0f);
            const float I = share * halo * 0.22f + (0.6f * share + 0.4f) * edge;
            if (!(I > 0.002f)) continue;
            const std::uint32_t w = row[px];
            const auto add = [I](std::uint32_t c, float k) {
                // Each channel gains light in the fixed ratio 172 to 80 to 30 and stops at 255, so
                // strong spots saturate instead of wrapping round.
                return static_cast<std::uint32_t>(std::min(static_cast<float>(c) + k * I, 255.0f));
            };
            // Alpha is raised to the light's own strength where that is higher, so light added
            // over transparent pixels still shows.
            const std::uint32_t a =
                std::max(w >> 24, static_cast<std::uint32_t>(std::min(std::trunc(std::min(I, 1.0f) * 255), 255.0f)));
            row[px] = a << 24 | add(w >> 16 & 0xff, 172) << 16 | add(w >> 8 & 0xff, 80) << 8 | add(w & 0xff, 30);
        }
    }
    band.mark_dirty();
}

// ---- Renderer -------------------------------------------------------------------

std::vector<std::pair<double, double>> lit_tabs(const StripScene& scene) {
    std::vector<std::pair<double, double>> out;
    // An index past the end of its group is ignored, which keeps a lit cap from being drawn where
    // there is no button; the groups have 3, 2 and 2 places. All centres are in face units.
    if (scene.mode_lit && *scene.mode_lit < 3) out.emplace_back(button_x(0, *scene.mode_lit), 1153);
    if (scene.stereo_lit && *scene.stereo_lit < 2) out.emplace_back(button_x(1, *scene.stereo_lit), 1153);
    if (scene.placement_lit && *scene.placement_lit < 2) out.emplace_back(button_x(2, *scene.placement_lit), 1153);
    if (scene.auto_gain_lit) out.emplace_back(button_x(3, 0), 1153);
    return out;
}

// Darkens a lit cap towards its corners and its outer rim, in place. The factor depends only on
// the pixel's position, and transparent pixels are passed over.
void rim_shade(canvas::Picture& cap) {
    if (cap.empty()) return;
    cap.flush();
    const float W = static_cast<float>(cap.width()), H = static_cast<float>(cap.height());
    const float R = std::min(W, H) / 2;
    const auto S = [](float t) { return t * t * (3 - 2 * t); };
    // Channels are decoded from sRGB to linear light, dimmed and encoded again, so the factor acts
    // on light and not on the encoded value.
    const auto dec = [](float c) {
        c /= 255.0f;
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    const auto enc = [](float v) {
        v = std::clamp(v, 0.0f, 1.0f);
        const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
        return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::round(e * 255.0f)), 255);
    };
    for (int y = 0; y < cap.height(); ++y) {
        std::uint32_t* row = cap.row(y);
        for (int x = 0; x < cap.width(); ++x) {
            const std::uint32_t w = row[x];
            const std::uint32_t alpha = w >> 24;
            if (alpha == 0) continue;
            // The cap is measured as a pill: dx is 0 along the straight middle and grows to 1 at
            // the end. At 150 by 60, R is 30 and the middle reaches 45 from the centre, so a point
            // 60 out has dx = 15 / 30 = 0.5.
            const float dx = std::max(std::fabs(x + 0.5f - W / 2) - std::max(W - H, 0.0f) / 2, 0.0f) / R;
            const float dy = std::fabs(y + 0.5f - H / 2) / R;
            // The fourth-power norm draws a rounder rectangle than a circle would, so r reaches 1
            // later in the corners' diagonal than dx + dy would suggest.
            const float r = std::min(std::pow(dx * dx * dx * dx + dy * dy * dy * dy, 0.25f), 1.0f);
            const float a = std::clamp((std::min(dx, 1.0f) - 0.3f) / 0.7f, 0.0f, 1.0f);
            const float b = std::clamp((std::min(dy, 1.0f) - 0.3f) / 0.7f, 0.0f, 1.0f);
            const float e = std::clamp((r - 0.86f) / 0.14f, 0.0f, 1.0f);
            // The first factor needs both a and b, so it darkens corners by up to 75 percent and
            // leaves the middles of the sides alone. The second darkens the outer 14 percent of
            // the radius by up to 40 percent.
            const float f = (1 - 0.75f * S(a) * S(b)) * (1 - 0.4f * S(e));
            if (!(f < 1)) continue;
            std::uint32_t o = alpha << 24;
            for (int sh = 0; sh < 24; sh += 8) {
                std::uint32_t c = w >> sh & 0xff;
                // Pixels are premultiplied, so partly transparent ones are divided by alpha before
                // the curve and multiplied again after it; opaque ones skip both. A channel of 255
                // at alpha 128 comes back as 128.
                if (alpha != 255)
                    c = std::min<std::uint32_t>(
                        static_cast<std::uint32_t>(static_cast<float>(c) / (static_cast<float>(alpha) / 255.0f) + 0.5f),
                        255);
                c = enc(dec(static_cast<float>(c)) * f);
                if (alpha != 255) {
                    const std::uint32_t p = c * alpha;
                    c = (p + ((p + 128) >> 8) + 128) >> 8;
                }
                o |= c << sh;
            }
            row[x] = o;
        }
    }
    cap.mark_dirty();
}

// The lettering and symbols that do not change with the scene, in band units: y 55 is 980 - 925
// and y 228 is 1153 - 925. The favorite place gets nothing here, because its star depends on the
// preset and paint() draws it.
std::string label_svg() {
    std::string o;
    for (const VoiceButton& b : voice_buttons)
        art::write(o,
                   "<text x='{}' y='{}' font-size='17' font-weight='700' text-anchor='middle' "
                   "dominant-baseline='central' fill='{}' fill-opacity='0.85'>{}</text>",
                   b.x, 228.0, "#2a1006", b.label);
    const char* ink = "#d9d2c0";
    for (const BarPlace& p : bar_places) {
        const double x = p.x;
        switch (p.target) {
        case BarTarget::Panel:
        case BarTarget::Save:
            art::write(o,
                       "<text x='{}' y='{}' font-size='20' font-weight='700' text-anchor='middle' "
                       "dominant-baseline='central' fill='{}'>{}</text>",
                       x, 55.0, ink, p.target == BarTarget::Panel ? "PANEL" : "SAVE");
            break;
        case BarTarget::Previous:
        case BarTarget::Next: {
            // The sign mirrors one chevron: its tip lies 7 units right of the centre for Next and
            // 7 left for Previous.
            const double d = p.target == BarTarget::Next ? 1 : -1;
            art::write(o,
                       "<path d='M {} {} L {} {} L {} {}' fill='none' stroke='{}' stroke-width='4' "
                       "stroke-linejoin='round' stroke-linecap='round'/>",
                       x - 6 * d, 44.0, x + 7 * d, 55.0, x - 6 * d, 66.0, ink);
            break;
        }
        case BarTarget::Settings: {
            std::string d;
            bool first = true;
            // Eight teeth of four points each, at radii 10.8, 15, 15 and 10.8. The first point
            // starts the path with M and the rest continue it with L.
            for (int u = 0; u < 8; ++u) {
                const double a = u * 2 * std::numbers::pi / 8;
                const double pts[4][2] = {{a - 0.2, 10.8}, {a - 0.13, 15}, {a + 0.13, 15}, {a + 0.2, 10.8}};
                for (const auto& pt : pts) {
                    art::write(d, first ? "M{} {} " : "L{} {} ", x + pt[1] * std::cos(pt[0]),
                               55 + pt[1] * std::sin(pt[0]));
                    first = false;
                }
            }
            d += "Z ";
            // Two half-circle arcs make the hole of radius 5.1. It belongs to the same path as the
            // teeth, so the even-odd rule leaves it unfilled.
            art::write(d, "M {} {} a {} {} 0 1 0 {} 0 a {} {} 0 1 0 {} 0 Z", x - 5.1, 55.0, 5.1, 5.1, 10.2, 5.1, 5.1,
                       -10.2);
            art::write(o, "<path d='{}' fill='{}' fill-rule='evenodd'/>", d, ink);
            break;
        }
        case BarTarget::Keyboard:
            art::write(o,
                       "<path d='M {} {} H {} V {} H {} Z M {} {} V {} M {} {} V {}' fill='none' stroke='{}' "
                       "stroke-width='2'/><path d='M {} {} h 5 v 14 h -5 Z M {} {} h 5 v 14 h -5 Z' fill='{}'/>",
                       x - 15, 42.0, x + 15, 68.0, x - 15, x - 5, 42.0, 68.0, x + 5, 42.0, 68.0, ink, x - 8, 42.0,
                       x + 2, 42.0, ink);
            break;
        default: break;
        }
    }
    return o;
}

Pictures Pictures::built_in() {
    // Decoded once per process (every band renderer of every editor draws
    // with the same two pictures) and never destroyed: a renderer being built
    // on another thread may still copy them while the process exits.
    static const Pictures* const decoded = [] {
        auto cap = canvas::decode_png(skin::key_cap_png());
        auto glass = canvas::decode_png(skin::display_glass_png());
        if (!cap || !glass) stop("a built-in picture decodes");
        // The lit and unlit caps are made while cap still holds its pixels; the line after moves
        // it into the result.
        auto caps = std::make_shared<const kelmer_materials::Lighting>(light(*cap));
        return new Pictures{std::move(*cap), std::move(*glass), std::move(caps)};
    }();
    // A copy reads its source through cairo (a flush): one copy at a time.
    static zt41_rt::held::Mutex copying{"the worn strip's copy"};
    const std::lock_guard lock(copying);
    return *decoded;
}

// Makes the lit and unlit versions of a cap. Only the lit one is shaded at the rim.
kelmer_materials::Lighting Pictures::light(const canvas::Picture& cap) {
    kelmer_materials::Lighting caps = kelmer_materials::lighting(
        cap, [](float v) { return AMBER.lit(v); }, [](float v) { return AMBER.unlit(v); }, 2.5);
    rim_shade(caps.lit);
    return caps;
}

void glass_panes(canvas::Picture& picture, const canvas::Picture& pane, std::span<const Pane> panes, float scale,
                 const std::atomic<bool>* stop) {
    // Each pane touches only the pixels of its box (with a margin for its
    // anti-aliased rim); boxes that meet would make the result depend on the
    // order, so then they are drawn one after another.
    const auto box = [scale](const Pane& p) {
        return Box{to_int(std::floor(p.x * scale)) - 2, to_int(std::floor(p.y * scale)) - 2,
                   to_int(std::ceil((p.x + p.w) * scale)) + 2, to_int(std::ceil((p.y + p.h) * scale)) + 2};
    };
    // Side-by-side drawing needs a usable scale, pictures with pixels and no two boxes sharing a
    // pixel. If any of these fails, the panes are drawn in list order.
    bool apart = std::isfinite(scale) && scale > 0 && !picture.empty() && !pane.empty();
    for (std::size_t i = 0; apart && i < panes.size(); ++i)
        for (std::size_t j = i + 1; apart && j < panes.size(); ++j) {
            const Box a = box(panes[i]), b = box(panes[j]);
            apart = a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0;
        }
    const std::size_t n =
        apart ? std::min<std::size_t>(std::max(std::thread::hardware_concurrency(), 1u), panes.size()) : 1;
    if (n <= 1) {
        for (const Pane& p : panes) {
            // Stopping is looked at between panes, so a pane once begun is finished and the
            // picture may be left with only some of them.
            if (stop_asked(stop)) return;
            kelmer_materials::glass(picture, pane, p.x, p.y, p.w, p.h, scale, p.radius);
        }
        return;
    }
    // Every thread draws through cairo surfaces of its own over the same
    // memory (cairo objects are not shared between threads): the same
    // coordinates on the same pixels give the same bits as drawing in turn.
    picture.flush();
    // The cast is there to wrap the glass memory; the wrapped picture is used as the source and
    // the drawing goes into the target.
    canvas::Picture& glass = const_cast<canvas::Picture&>(pane);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        auto target = canvas::Picture::wrap(picture.row(0), picture.width(), picture.height(), picture.stride());
        auto source = canvas::Picture::wrap(glass.row(0), glass.width(), glass.height(), glass.stride());
        if (!target || !source) {
            failed = true;
            return;
        }
        // The counter hands each pane to exactly one thread. It may run past the end, since every
        // thread needs one failed claim to leave the loop; that is harmless because only its being
        // below the size is tested later.
        for (std::size_t i; !stop_asked(stop) && (i = next.fetch_add(1, std::memory_order_relaxed)) < panes.size();) {
            const Pane& p = panes[i];
            kelmer_materials::glass(*target, *source, p.x, p.y, p.w, p.h, scale, p.radius);
        }
        // Finishes this surface's drawing, so its pixels are in the shared memory before the
        // thread's wrapper goes away.
        target->flush();
    };
    render::on_threads(static_cast<unsigned>(n), work);
    picture.mark_dirty();
    // A thread that could not wrap the memory drew nothing; the others took
    // its panes. Only when none could is the work done here, in turn.
    if (failed && next.load() < panes.size())
        for (std::size_t i = next.load(); i < panes.size() && !stop_asked(stop); ++i) {
            const Pane& p = panes[i];
            kelmer_materials::glass(picture, pane, p.x, p.y, p.w, p.h, scale, p.radius);
        }
}

StripRenderer::StripRenderer(double s) : StripRenderer(s, Pictures::built_in(), &keyboard::Materials::built_in) {}

// The keyboard is given the glass in the initialiser list, before the body moves it into glass_.
// Both take the same cleaned scale, which adopt_keyboard() and rescale() rely on.
StripRenderer::StripRenderer(double s, Pictures pictures, keyboard::MaterialsSource keyboard_materials)
    : keyboard_(usable(s), pictures.glass, std::move(keyboard_materials)), scale_(usable(s)) {
    // Without its pictures or its frame the renderer has nothing to draw with, so either lack ends
    // the program.
    if (pictures.cap.empty() || pictures.glass.empty()) stop("a built-in picture decodes");
    cap_ = std::move(pictures.cap);
    glass_ = std::move(pictures.glass);
    auto f = canvas::Picture::make(side(3108 * scale_), side(850 * scale_));
    if (!f) stop("a frame");
    frame_ = std::move(*f);
    // A copy of its own (taken one at a time, as the pictures are): the
    // renderers draw on different threads, and a cairo surface is not drawn
    // from on two threads at once.
    if (pictures.caps) {
        static zt41_rt::held::Mutex copying{"the worn strip's copy"};
        const std::lock_guard lock(copying);
        caps_ = *pictures.caps;
    } else {
        caps_ = Pictures::light(cap_);
    }
}

// The scales have to match exactly, as the keyboard is drawn into this frame. On false the current
// keyboard stays in use.
bool StripRenderer::adopt_keyboard(keyboard::Renderer drawn) {
    if (drawn.scale() != scale_) return false;
    keyboard_ = std::move(drawn);
    return true;
}

// Drops everything that was made for the old size: frame, layers, base, blocks, glows and
// readings. Resetting last_ makes the next render_at() repaint the whole band. The drops and the
// clock stay, so the motion goes on across a resize.
void StripRenderer::rescale(double s) {
    s = usable(s);
    if (s == scale_) return;
    scale_ = s;
    keyboard_.rescale(s);
    if (auto f = canvas::Picture::make(side(3108 * s), side(850 * s))) frame_ = std::move(*f);
    unlit_layer_.reset();
    label_layer_.reset();
    base_.reset();
    spare_base_.reset();
    lit_cap_.reset();
    glows_.clear();
    tab_blocks_.clear();
    name_block_.reset();
    field_block_.reset();
    readings_.clear();
    last_.reset();
}

// Prepares the frame and a spare base ahead of the first drawing, for make_base() to take over. It
// does nothing once a base or a spare exists, so repeated calls are cheap.
void StripRenderer::ready_memory() {
    if (base_ || spare_base_) return;
    frame_.populate();
    auto b = canvas::Picture::make(frame_.width(), frame_.height());
    if (!b) return;
    b->populate();
    spare_base_ = std::move(*b);
}

// Refreshes rect, in band pixels, from the panel below: raw panel pixels first, then the unlit
// layer over the same area. The order matters, since the copy overwrites the layer's earlier
// result there and blending then happens exactly once.
void StripRenderer::make_base(const canvas::Picture& panel, Box rect) {
    if (!base_) {
        // The spare is as new (transparent).
        auto b = spare_base_ && spare_base_->fits(frame_.width(), frame_.height())
                     ? canvas::Picture::reuse(*spare_base_, frame_.width(), frame_.height())
                     : canvas::Picture::make(frame_.width(), frame_.height());
        spare_base_.reset();
        if (!b) return;
        base_ = std::move(*b);
    }
    // Panel row where the band begins. At scale 1, band row 0 is panel row 925, and render_at()
    // shifts panel damage by the same amount.
    const int o = to_int(std::round(925 * scale_));
    const int x0 = std::max(rect.x0, 0), y0 = std::max(rect.y0, 0);
    const int x1 = std::min({rect.x1, panel.width(), base_->width()});
    // Rows the panel does not have are left out; a panel shorter than the band's start yields zero
    // rows and the function returns.
    const int y1 = std::min({rect.y1, std::max(panel.height() - o, 0), base_->height()});
    if (x0 >= x1 || y0 >= y1) return;
    panel.flush();
    base_->flush();
    for (int y = y0; y < y1; ++y)
        std::memcpy(base_->row(y) + x0, panel.row(y + o) + x0, static_cast<std::size_t>(x1 - x0) * 4);
    base_->mark_dirty();
    if (unlit_layer_) unlit_layer_->over(*base_, {x0, y0, x1, y1});
    // Kept blocks contain base pixels, so those that meet the refreshed area would bring back the
    // old background.
    forget({x0, y0, x1, y1});
}

// Draws the two layers that depend only on the scale: unlit caps, glass and dots in one, lettering
// in the other. The members are set at the very end, so a stopped or failed build leaves
// unlit_layer_ empty and render_at() starts the build again.
void StripRenderer::build_layers(const std::atomic<bool>* stop) {
    const double s = scale_;
    const float fs = static_cast<float>(s);
    auto unlit = canvas::Picture::make(frame_.width(), frame_.height());
    auto labels = canvas::Picture::make(frame_.width(), frame_.height());
    if (!unlit || !labels) return;
    for (const VoiceButton& b : voice_buttons)
        kelmer_materials::sprite(*unlit, caps_.unlit, fs, static_cast<float>(b.x), 228.0f, 150.0f, 60.0f);
    for (const BarPlace& p : bar_places) {
        // Caps are widened to the place's proportions at a height of 62: 170 / 62 is about 2.74
        // for Save and 86 / 62 about 1.39 for the others.
        const canvas::Picture cap = kelmer_materials::widened(cap_, p.width / 62);
        kelmer_materials::sprite(*unlit, cap, fs, static_cast<float>(p.x), 55.0f, static_cast<float>(p.width), 62.0f);
    }
    // The readout panes and the display pane: each shrinks the whole glass
    // picture with the best filter (most of this layer's time), so they are
    // drawn side by side (see glass_panes).
    std::vector<Pane> panes;
    for (const auto& [x, y] : readout_corner)
        panes.push_back({static_cast<float>(x), static_cast<float>(y - 925), 156.0f, 84.0f, 5.0f});
    // The placement window in band units, 1539 - 925 = 614 for its top. It is added to the same
    // list so that the threads share it with the readouts.
    panes.push_back({1059.0f, 614.0f, 1228.0f, 124.0f, 5.0f});
    if (stop_asked(stop)) return;
    glass_panes(*unlit, glass_, panes, fs, stop);
    if (stop_asked(stop)) return;
    art::Sheet sheet;
    // The same bezel as in surfaces(), moved up by 925 to band units. The glass pane goes over its
    // dark well afterwards, and the dots over the glass.
    screen_bezel(sheet, 262, 30, 2200, 50);
    svg_over(s, fonts_, *unlit, sheet.out);
    kelmer_materials::glass(*unlit, glass_, 262.0f, 30.0f, 2200.0f, 50.0f, fs, 3.0f);
    // The unlit dots, a character cell at a time: cells lie 6.4 units apart
    // (1.7 pixels at the narrowest editor), so no pixel touches two and each
    // gets what one fill of the whole grid gives it, while a fill clips and
    // paints only its own cell (one fill of the grid painted the whole
    // display through a mask as large).
    for (int c = 0; c < 69; ++c) {
        canvas::Path dim;
        // A cell is six dot columns wide with the sixth left blank, so cells start 30 units apart.
        // name_line() uses the same formula, which puts each lit dot exactly on its unlit one.
        for (int j = 0; j < 5; ++j)
            for (int r = 0; r < 9; ++r) dim.add_circle((316 + 5.0 * (6 * c + j)) * s, (38 + 5.0 * r) * s, 1.8 * s);
        kelmer_materials::fill(*unlit, dim, amber_ink, 0.06f);
    }
    if (stop_asked(stop)) return;
    svg_over(s, fonts_, *labels, label_svg());
    unlit_layer_.emplace(std::move(*unlit));
    label_layer_.emplace(std::move(*labels));
}

// Only voice buttons and the bar's caps get a highlight patch. A hovered name window brightens its
// arrow instead, and other targets show no change here, so they have no box.
std::optional<Box> StripRenderer::hover_part(double s, const std::optional<StripTarget>& hover) {
    if (!hover) return std::nullopt;
    if (hover->kind == StripTarget::Kind::VoiceButton) {
        const double c = button_x(hover->group, hover->index);
        return element_box(s, c - 75, 1123, c + 75, 1183);
    }
    if (hover->kind == StripTarget::Kind::Bar && hover->bar != BarTarget::Name) return bar_box(s, hover->bar);
    return std::nullopt;
}

// One rectangle around the star, the name line, the ring and the hover patch. paint() draws the
// marks in one go, so they have to be refreshed together: a translucent patch redrawn over
// unrestored pixels would grow stronger.
Box StripRenderer::signs_part(double s, const StripScene& scene) {
    Box b = unite(element_box(s, 47, 947, 137, 1013), name_box(s));
    if (const auto r = ring_box(s, scene.ring)) b = unite(b, *r);
    if (const auto h = hover_part(s, scene.hover)) b = unite(b, *h);
    return b;
}

// Draws the preset name as lit dots, with a star before it and an arrow after it. It adds to
// whatever the frame holds, so the unlit dots have to be there already.
void StripRenderer::name_line(const PresetLine& preset) {
    const double s = scale_;
    std::u32string text;
    double b = 1;
    if (preset.name.empty()) {
        text = U"NO PRESET";
        // An absent or unknown preset is shown at 0.55 brightness; a modified one gets a bullet
        // after its name.
        b = 0.55;
    } else {
        std::string name = preset.name;
        if (preset.modified) name += " \u2022";
        text = name_filter(name);
        b = preset.known ? 1 : 0.55;
    }
    canvas::Path halo, core, star_halo, star_core, arrow_halo, arrow_core;
    // The line has 69 cells, as many as build_layers() prepares, and characters beyond that are
    // not drawn. Cell k begins at x = 316 + 30k.
    for (std::size_t k = 0; k < text.size() && k < 69; ++k) {
        const auto g = kelmer_materials::font::glyph(text[k]);
        for (int r = 0; r < 9; ++r)
            for (int j = 0; j < 5; ++j)
                if (g[static_cast<std::size_t>(r)] & (16 >> j))
                    add_dots(halo, core, 316 + 5.0 * (6 * static_cast<double>(k) + j), 38 + 5.0 * r, s);
    }
    const auto& arrow = preset.drawer_open ? arrow_up : arrow_down;
    for (int r = 0; r < 7; ++r)
        for (int j = 0; j < 5; ++j) {
            if (star_rows[static_cast<std::size_t>(r)] & (16 >> j))
                add_dots(star_halo, star_core, 280 + 5.0 * j, 38 + 5.0 * r, s);
            if (arrow[static_cast<std::size_t>(r)] & (16 >> j))
                add_dots(arrow_halo, arrow_core, 2420 + 5.0 * j, 38 + 5.0 * r, s);
        }
    // Dimming mixes the channel towards 20 rather than to black. At b = 0.55, 255 becomes 255 x
    // 0.55 + 20 x 0.45 = 149.25, cut to 149; at b = 1 it is unchanged.
    const auto ch = [b](double v) {
        return std::min(static_cast<std::uint32_t>(std::trunc(v * b + 20 * (1 - b))), std::uint32_t{255});
    };
    const std::uint32_t core_colour = ch(255) | ch(112) << 8 | ch(40) << 16;
    const float fb = static_cast<float>(b);
    // The arrow rests at 0.7 of the line's strength and comes up to full while the name is
    // hovered.
    const float m = preset.bar_hover == BarTarget::Name ? 1.0f : 0.7f;
    kelmer_materials::fill(frame_, halo, halo_ink, 0.16f * fb);
    kelmer_materials::fill(frame_, core, core_colour, 0.45f * fb + 0.55f);
    if (preset.favorite) {
        kelmer_materials::fill(frame_, star_halo, halo_ink, 0.16f * fb);
        kelmer_materials::fill(frame_, star_core, core_colour, 0.45f * fb + 0.55f);
    } else {
        // A preset that is not a favorite shows the star at the same faint strength as the unlit
        // dots.
        kelmer_materials::fill(frame_, star_core, amber_ink, 0.06f);
    }
    kelmer_materials::fill(frame_, arrow_halo, halo_ink, 0.16f * fb * m);
    kelmer_materials::fill(frame_, arrow_core, core_colour, (0.45f * fb + 0.55f) * m);
}

// Copies finished pixels out of the frame, background included. The box has to lie inside the
// frame, which whole() in paint() makes sure of.
std::optional<StripRenderer::Block> StripRenderer::keep(Box box) {
    auto p = canvas::Picture::make(box.x1 - box.x0, box.y1 - box.y0);
    if (!p) return std::nullopt;
    frame_.flush();
    for (int y = box.y0; y < box.y1; ++y)
        std::memcpy(p->row(y - box.y0), frame_.row(y) + box.x0, static_cast<std::size_t>(box.x1 - box.x0) * 4);
    p->mark_dirty();
    return Block{box, std::move(*p)};
}

// Overwrites instead of blending. The block already contains the base below the element, so the
// result equals a fresh drawing as long as that base has not changed.
void StripRenderer::put_back(const Block& block) {
    const Box& b = block.box;
    frame_.flush();
    block.pixels.flush();
    for (int y = b.y0; y < b.y1; ++y)
        std::memcpy(frame_.row(y) + b.x0, block.pixels.row(y - b.y0), static_cast<std::size_t>(b.x1 - b.x0) * 4);
    frame_.mark_dirty();
}

// Drops the blocks that meet rect. Glows, readings and the lit cap hold no background, so they can
// stay.
void StripRenderer::forget(Box rect) {
    std::erase_if(tab_blocks_, [&](const auto& t) { return overlaps(std::get<2>(t).box, rect); });
    if (name_block_ && overlaps(name_block_->second.box, rect)) name_block_.reset();
    if (field_block_ && overlaps(field_block_->block.box, rect)) field_block_.reset();
}

// Redraws the clip from the base upwards. The clip should contain whole elements, as render_at()
// arranges, because most of what follows blends or adds light and must not land twice on the same
// pixels.
void StripRenderer::paint(const StripScene& scene, Box clip) {
    const double s = scale_;
    const int w = frame_.width(), h = frame_.height();
    const Box c = clip_to(clip, w, h);
    if (c.empty()) return;
    const bool on_base = base_ && base_->width() == w && base_->height() == h;
    // An element whose box lies inside the clip is drawn over base pixels only.
    const auto whole = [&](const Box& b) { return on_base && !b.empty() && b.x0 >= c.x0 && b.y0 >= c.y0 && b.x1 <= c.x1 && b.y1 <= c.y1; };
    // Putting the base back removes the last frame's drawing from the clip, so everything below
    // starts from clean background.
    if (on_base) {
        base_->flush();
        frame_.flush();
        for (int y = c.y0; y < c.y1; ++y)
            std::memcpy(frame_.row(y) + c.x0, base_->row(y) + c.x0, static_cast<std::size_t>(c.x1 - c.x0) * 4);
        frame_.mark_dirty();
    }
    // While the keyboard is shown it takes the controls' place, so tabs, readouts, drops and the
    // ring are skipped.
    const bool controls = !scene.keyboard;
    const auto tabs = controls ? lit_tabs(scene) : std::vector<std::pair<double, double>>{};
    // All lit tabs share one cap at the frame's size, resampled on first use after a change of
    // scale.
    if (!lit_cap_)
        lit_cap_ = kelmer_materials::resample(caps_.lit, static_cast<std::uint32_t>(side(150 * s)),
                                              static_cast<std::uint32_t>(side(60 * s)));
    for (const auto& [x, y] : tabs) {
        if (!overlaps(button_box(s, x), clip)) continue;
        const Box tab = clip_to(button_box(s, x), w, h);
        const bool keepable = whole(tab);
        if (keepable) {
            const auto kept = std::find_if(tab_blocks_.begin(), tab_blocks_.end(), [&](const auto& t) {
                return std::get<0>(t) == x && std::get<1>(t) == y && std::get<2>(t).box == tab;
            });
            if (kept != tab_blocks_.end()) {
                put_back(std::get<2>(*kept));
                continue;
            }
        }
        // A glow depends on the tab's place and the scale, so it is made once per place and reused
        // until rescale() clears the list.
        auto g = std::find_if(glows_.begin(), glows_.end(),
                              [&](const auto& e) { return std::get<0>(e) == x && std::get<1>(e) == y; });
        if (g == glows_.end()) {
            if (auto made = kelmer_materials::Glow::make({0.6f, 0.2f, 0.04f}, {0.6f, 0.17f, 0.03f},
                                                         static_cast<float>(s), static_cast<float>(x),
                                                         static_cast<float>(y - 925), 150.0f, 60.0f)) {
                glows_.emplace_back(x, y, std::move(*made));
                g = glows_.end() - 1;
            }
        }
        // The glow goes below and the cap on top. If no glow could be made, the tab is still drawn
        // without one.
        if (g != glows_.end()) std::get<2>(*g).light(frame_);
        kelmer_materials::place(frame_, *lit_cap_, {}, static_cast<float>(s), static_cast<float>(x),
                                static_cast<float>(y - 925));
        // The block is taken before the readouts are drawn. The box of the ON tab ends at x 2756
        // and that of the auto gain readout begins at 2743, so a later copy would hold a strip of
        // the readout.
        if (keepable)
            if (auto b = keep(tab)) tab_blocks_.emplace_back(x, y, std::move(*b));
    }
    if (readings_.size() != 8) readings_.assign(8, std::nullopt);
    if (controls) {
        for (std::size_t r = 0; r < 8; ++r) {
            if (!overlaps(readout_box(s, r), clip)) continue;
            const ReadoutSlot& slot = scene.readouts[r];
            auto& cached = readings_[r];
            // A reading is made again only when its text or light changed. If that fails the old
            // one stays cached, and the check below keeps it from being shown for the wrong text.
            if (!cached || cached->text != slot.text || cached->lit != slot.lit) {
                auto made = make_reading(fonts_, slot.text, slot.lit, readout_corner[r].first,
                                         readout_corner[r].second, s);
                if (made) cached = std::move(made);
            }
            if (cached && cached->text == slot.text && cached->lit == slot.lit) {
                canvas::Picture& pic = cached->picture;
                render::put(frame_, pic, cached->x, cached->y, 1.0f);
            }
        }
        const Box field = clip_to(field_box(s), w, h);
        // The drops can be put back unchanged if they, the beat's phase and the detune all equal
        // those the block was drawn with. A detune of NaN equals nothing, not even itself, and is
        // drawn afresh.
        if (whole(field) && field_block_ && field_block_->block.box == field && field_block_->drops == liquid_.drops() &&
            field_block_->phase == liquid_.phase() && field_block_->detune == scene.detune) {
            put_back(field_block_->block);
        } else {
            liquid_.draw(frame_, clip, scene.detune, s);
            // Reaching this point means the block no longer fits the state or the clip does not
            // hold the whole field, so it goes, and a new one is kept only for a whole field.
            field_block_.reset();
            if (whole(field))
                if (auto b = keep(field))
                    field_block_ = FieldBlock{liquid_.drops(), liquid_.phase(), scene.detune, std::move(*b)};
        }
    }
    if (overlaps(name_box(s), clip)) {
        const PresetLine& p = scene.preset;
        // The key holds just what name_line() reads. Hover counts only as far as it is on the
        // name, so moving between other places does not redraw the text.
        const NameKey key{p.name, p.known, p.modified, p.favorite, p.drawer_open, p.bar_hover == BarTarget::Name};
        const Box line = clip_to(name_box(s), w, h);
        if (whole(line) && name_block_ && name_block_->first == key && name_block_->second.box == line) {
            put_back(name_block_->second);
        } else {
            name_line(p);
            if (whole(line)) {
                name_block_.reset();
                if (auto b = keep(line)) name_block_.emplace(key, std::move(*b));
            }
        }
    }
    if (overlaps(signs_part(s, scene), clip)) {
        std::string body;
        if (controls && scene.ring)
            if (const auto sp = span(*scene.ring))
                art::write(body,
                           "<rect x='{}' y='{}' width='{}' height='{}' rx='10' fill='none' stroke='{}' "
                           "stroke-width='4' stroke-dasharray='12 8'/>",
                           sp->x0 - 4, sp->y0 - 925 - 4, sp->x1 - sp->x0 + 8, sp->y1 - sp->y0 + 8, "#f0a030");
        // The star on its cap is drawn on every pass through here, filled for a favorite and as an
        // outline otherwise.
        const std::string star = kelmer_materials::star_path(92, 55, 14);
        if (scene.preset.favorite)
            art::write(body, "<path d='{}' fill='{}'/>", star, "#d9d2c0");
        else
            art::write(body, "<path d='{}' fill='none' stroke='{}' stroke-width='2.5' stroke-linejoin='round'/>", star,
                       "#d9d2c0");
        if (scene.hover) {
            const StripTarget& t = *scene.hover;
            if (t.kind == StripTarget::Kind::VoiceButton)
                art::write(body, "<rect x='{}' y='{}' width='{}' height='{}' rx='8' fill='#fff' fill-opacity='0.07'/>",
                           button_x(t.group, t.index) - 73, 200.0, 146.0, 56.0);
            else if (t.kind == StripTarget::Kind::Bar && t.bar != BarTarget::Name)
                art::write(body, "<rect x='{}' y='{}' width='{}' height='{}' rx='8' fill='#fff' fill-opacity='0.07'/>",
                           bar_x(t.bar) - bar_width(t.bar) / 2 + 2, 26.0, bar_width(t.bar) - 4, 58.0);
        }
        svg_over(s, fonts_, frame_, body);
    }
    // The labels come after the lit caps, which would cover them otherwise; this is why they are a
    // layer apart from the unlit one.
    if (label_layer_) label_layer_->over(frame_, clip);
    std::string tints;
    for (const auto& [b, on] : {std::pair{BarTarget::Panel, scene.preset.tall},
                                std::pair{BarTarget::Keyboard, scene.preset.keyboard_shown}}) {
        // The tint is translucent, so it is drawn only when the clip reaches its cap; render_at()
        // then has the whole cap inside the clip.
        if (!on || !overlaps(bar_box(s, b), clip)) continue;
        art::write(tints, "<rect x='{}' y='{}' width='{}' height='{}' rx='7' fill='#b0702b' opacity='.28'/>",
                   bar_x(b) - bar_width(b) / 2, 24.0, bar_width(b), 62.0);
    }
    if (!tints.empty()) svg_over(s, fonts_, frame_, tints);
    // The keyboard comes last, so it lies over everything else in the band.
    if (scene.keyboard) keyboard_.over(frame_, *scene.keyboard, {clip.x0, clip.y0, clip.x1, clip.y1});
}

bool StripRenderer::render_at(const StripScene& scene, const canvas::Picture& panel, std::optional<Box> panel_damage,
                              double now) {
    const double s = scale_;
    const int w = frame_.width(), h = frame_.height();
    now = finite(now);
    // A clock that stands still or runs backwards counts as no time passed. The first call has no
    // earlier stamp and also gets 0, which makes step() show its new drops at full size.
    const double dt = stamp_ && now > *stamp_ ? now - *stamp_ : 0.0;
    bool moved = false;
    if (!scene.keyboard) {
        if (dt > 0 || !stamp_) {
            stamp_ = now;
            // A long pause moves the drops by at most a tenth of a second, so they continue
            // smoothly instead of jumping.
            moved = liquid_.step(scene, std::min(dt, 0.1));
        }
    } else {
        // The drops rest below the keyboard, but the clock is kept current so that the hidden time
        // is not made up for when it closes.
        stamp_ = now;
    }
    // The unlit layer has to exist before make_base() runs, since that blends it over the copied
    // panel.
    if (!unlit_layer_) build_layers();
    std::optional<Box> box;
    const int o = to_int(std::round(925 * s));
    // Panel damage arrives in panel pixels. It is shifted up to band rows and cut to the frame,
    // and only that part of the base is refreshed; damage above the band comes out empty.
    if (base_ && panel_damage) {
        const Box r{std::max(panel_damage->x0, 0), std::max(panel_damage->y0 - o, 0), std::min(panel_damage->x1, w),
                    std::min(panel_damage->y1 - o, h)};
        if (!r.empty()) {
            make_base(panel, r);
            box = r;
        }
    }
    if (!base_) {
        make_base(panel, {0, 0, w, h});
        box = Box{0, 0, w, h};
    }
    // With no earlier scene there is nothing to compare, so the whole band is drawn. Otherwise
    // only the boxes of what differs are gathered.
    if (!last_) {
        box = Box{0, 0, w, h};
    } else {
        const StripScene& old = *last_;
        for (const auto& d : keyboard::damage(old.keyboard, scene.keyboard))
            box = unite(box, element_box(s, d.x0, d.y0, d.x1, d.y1));
        if (!scene.keyboard) {
            const auto group = [&](std::uint8_t g, bool differs) {
                if (!differs) return;
                // Every button of the group is included, which covers both the tab that went out
                // and the one that came on.
                for (const VoiceButton& b : voice_buttons)
                    if (b.group == g) box = unite(box, button_box(s, b.x));
            };
            group(0, old.mode_lit != scene.mode_lit);
            group(1, old.stereo_lit != scene.stereo_lit);
            group(2, old.placement_lit != scene.placement_lit);
            group(3, old.auto_gain_lit != scene.auto_gain_lit);
            for (std::size_t r = 0; r < 8; ++r)
                if (old.readouts[r] != scene.readouts[r]) box = unite(box, readout_box(s, r));
        }
        if (old.preset != scene.preset) {
            box = unite(box, name_box(s));
            for (const BarPlace& p : bar_places) box = unite(box, bar_box(s, p.target));
        }
        if (old.hover != scene.hover) {
            // The old place is needed to remove its patch and the new one to draw it; the ring
            // below follows the same rule.
            if (const auto a = hover_part(s, old.hover)) box = unite(box, *a);
            if (const auto b = hover_part(s, scene.hover)) box = unite(box, *b);
        }
        if (old.ring != scene.ring) {
            if (const auto a = ring_box(s, old.ring)) box = unite(box, *a);
            if (const auto b = ring_box(s, scene.ring)) box = unite(box, *b);
        }
    }
    if (moved) box = unite(box, field_box(s));
    // Stored even when nothing is painted, so the next comparison runs against the newest scene.
    last_ = scene;
    // False means that the frame is the same as after the previous call, and damage_ is empty to
    // match.
    if (!box || clip_to(*box, w, h).empty()) {
        damage_.reset();
        return false;
    }
    Box b = *box;
    // Whole elements, so that nothing drawn over what lies beneath (glows,
    // readouts, the drops, the bar overlay, the bar tints) is ever cut at the
    // box's edge and drawn twice over the part that stayed.
    std::vector<Box> elements;
    const bool controls = !scene.keyboard;
    for (const auto& [x, y] : controls ? lit_tabs(scene) : std::vector<std::pair<double, double>>{})
        elements.push_back(button_box(s, x));
    if (controls) {
        for (std::size_t r = 0; r < 8; ++r) elements.push_back(readout_box(s, r));
        elements.push_back(field_box(s));
    }
    elements.push_back(name_box(s));
    elements.push_back(signs_part(s, scene));
    if (scene.preset.tall) elements.push_back(bar_box(s, BarTarget::Panel));
    if (scene.preset.keyboard_shown) elements.push_back(bar_box(s, BarTarget::Keyboard));
    // Taking in one element can make the box reach another, so the pass repeats until nothing
    // grows. Damage on the auto gain readout, for example, pulls in the lit ON tab. It ends
    // because the box never leaves the bounds of the first box and the listed elements.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Box& r : elements)
            if (overlaps(r, b)) {
                const Box u = unite(b, r);
                if (!(u == b)) {
                    b = u;
                    changed = true;
                }
            }
    }
    const Box clipped = clip_to(b, w, h);
    b = clipped.empty() ? clip_to(*box, w, h) : clipped;
    paint(scene, b);
    damage_ = b;
    return true;
}

} // namespace zt41_panel::strip::worn
