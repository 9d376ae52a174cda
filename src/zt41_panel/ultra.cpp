/*
 * Turns the state of a round window into layers: an eight-blade iris opens first, then the content
 * behind it grows to full size and lights up. One progress value goes through look(), which sets
 * the timing of each stage. ultra() writes a plain picture wholly as SVG, while ultra_worn()
 * returns a back layer of SVG and a front layer of sprites, lights and Drawn values, which draw()
 * turns into pixels. Random shapes are seeded from the clock in the Opening, so equal input gives
 * equal output and nothing is remembered between calls.
 */
#include "zt41_panel/ultra.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "canvas/draw.hpp"
#include "zt41_panel/render.hpp"

namespace zt41_panel::ultra {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double deg = pi / 180;

// Smoothstep: flat at both ends, so motions start and stop without a jerk. Any value that is not
// finite gives 0, even positive infinity, so a broken input reads as not begun.
double smooth(double t) noexcept {
    const double c = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0;
    return c * c * (3 - 2 * c);
}

double unit(double v) noexcept { return art::unit(v); }

// A floor taken from a growing clock as a word modulo 2^32: a value that is
// not finite reads as 0, and the reduction happens in floating point before
// any conversion.
std::uint32_t word_of(double v) noexcept {
    if (!std::isfinite(v)) return 0;
    double m = std::fmod(std::floor(v), 4294967296.0);
    // fmod keeps the sign of its input, so negatives are moved up by one period: -1 becomes
    // 4294967295.
    if (m < 0) m += 4294967296.0;
    return m >= 0 && m < 4294967296.0 ? static_cast<std::uint32_t>(m) : 0u;
}

canvas::Color rgb(std::uint32_t c, double alpha = 1) noexcept { return canvas::Color::rgb(c, alpha); }

// SVG path text of a full circle (two half arcs).
void circle_text(std::string& out, double cx, double cy, double r) {
    // Two half arcs are needed because SVG draws nothing for an arc whose start and end coincide.
    art::write(out, "M {} {} A {} {} 0 1 1 {} {} A {} {} 0 1 1 {} {} Z", cx + r, cy, r, r, cx - r, cy, r, r, cx + r,
               cy);
}

// The wrapped angular difference from a0 to a1 in the sweep direction.
double swept(bool sweep, double a0, double a1) noexcept {
    // Brings the difference into one turn, then corrects its sign to match the direction. From 3
    // to -3 with sweep set, -6 becomes about 0.28. Equal angles give 0, not a full turn.
    double d = std::fmod(a1 - a0, 2 * pi);
    if (!std::isfinite(d)) return 0;
    if (sweep && d < 0) d += 2 * pi;
    if (!sweep && d > 0) d -= 2 * pi;
    return d;
}

} // namespace

// The order lo, ultra, hi must stay the same as in content_of(), or the window would show one
// content with the progress of another.
double Opening::progress() const noexcept {
    if (lo > 0) return lo;
    if (ultra > 0) return ultra;
    return hi;
}

// Splits progress into stages: the blades move from 0.04 to 0.44, the content pops in and settles
// from 0.44 to 1, and the lamp starts at about 0.507. The content therefore starts to grow only
// once the blades have left.
Look look(double x) noexcept {
    x = unit(x);
    Look l{};
    l.iris = smooth((x - 0.04) / 0.4);
    if (x >= 0.44) {
        const double u = std::clamp((x - 0.44) / 0.56, 0.0, 1.0) - 1;
        // Runs from 0 at x = 0.44 to 1 at x = 1 but overshoots, reaching about 1.10 near x =
        // 0.765. Users of pop that need a share of 1 must therefore clamp it.
        l.pop = 1 + 2.7 * u * u * u + 1.7 * u * u;
    }
    l.settle = smooth((x - 0.44) / 0.56);
    const double a = smooth((x - 0.5072) / 0.4928);
    double f = 1;
    // Two short dips make the lamp flicker while it warms up: at a = 0.42 the factor is 0.65, so
    // the lamp falls to about 0.15 instead of 0.23. The ends are left out so that they come out as
    // exactly 0 and 1.
    if (a > 0 && a < 1)
        f = 1 - 0.35 * std::exp(-std::pow((a - 0.42) / 0.05, 2)) - 0.25 * std::exp(-std::pow((a - 0.63) / 0.04, 2));
    l.lamp = std::pow(a, 1.7) * f;
    return l;
}

// Places eight points on a circle that widens and turns from -90 to -18 degrees as the iris opens.
// Each blade edge is an arc of blade_radius through two neighbouring points, and the opening is
// what lies inside all eight circles. The SVG and the pixel drawing both take their blades from
// here, so they agree in shape.
std::array<BladeEdge, 8> blade_edges(double iris) noexcept {
    const double b = std::isfinite(iris) ? iris : 0.0;
    const double a = (72 * b - 90) * deg;
    // The small floor keeps neighbouring points apart when shut; otherwise each arc would shrink
    // to nothing and its direction would hang on rounding.
    const double r = std::max(55.6196100146197 * b, 0.02);
    // The ninth point repeats the first, so the last blade can read k + 1 without wrapping.
    std::array<double, 9> px{}, py{};
    for (int k = 0; k <= 8; ++k) {
        px[k] = r * std::cos(a + k * pi / 4);
        py[k] = r * std::sin(a + k * pi / 4);
    }
    std::array<BladeEdge, 8> edges{};
    for (int k = 0; k < 8; ++k) {
        const double mx = (px[k] + px[k + 1]) / 2, my = (py[k] + py[k + 1]) / 2;
        const double g = std::hypot(px[k + 1] - px[k], py[k + 1] - py[k]);
        const double theta = a + (k + 0.5) * pi / 4;
        // Distance from the middle of the chord to the circle's centre, by Pythagoras. The centre
        // is set back from the chord against theta, so the arc bulges outwards. The max keeps
        // rounding from giving the root a negative number.
        const double h = std::sqrt(std::max(blade_radius * blade_radius - (g / 2) * (g / 2), 0.0));
        BladeEdge& e = edges[k];
        e.x = mx - h * std::cos(theta);
        e.y = my - h * std::sin(theta);
        e.a0 = std::atan2(py[k] - e.y, px[k] - e.x);
        e.a1 = std::atan2(py[k + 1] - e.y, px[k + 1] - e.x);
        // The remainder takes the shorter way round, so the jump of atan2 at half a turn does not
        // flip the direction: from 3 to -3 the difference is read as about +0.28.
        e.sweep = std::remainder(e.a1 - e.a0, 2 * pi) >= 0;
    }
    return edges;
}

// The large-arc flag is set from the sweep actually travelled, since SVG would otherwise pick the
// shorter of two possible arcs. The end point uses a0 + d, which is the same point as a1.
std::string arc(bool sweep, double cx, double cy, double r, double a0, double a1) {
    const double d = swept(sweep, a0, a1);
    std::string out;
    art::write(out, "M {} {} A {} {} 0 {} {} {} {}", cx + r * std::cos(a0), cy + r * std::sin(a0), r, r,
               std::abs(d) > pi ? 1 : 0, sweep ? 1 : 0, cx + r * std::cos(a0 + d), cy + r * std::sin(a0 + d));
    return out;
}

// The curve counterpart of arc(), taking the same arguments, for drawing straight into a picture.
canvas::Path arc_path(bool sweep, double cx, double cy, double r, double a0, double a1) {
    const double d = swept(sweep, a0, a1);
    canvas::Path path;
    path.move_to(cx + r * std::cos(a0), cy + r * std::sin(a0));
    // Each cubic covers at most a quarter turn, which keeps its error small: 110 degrees is split
    // into two pieces of 55. The tiny subtraction stops rounding from splitting an exact quarter,
    // and one piece is the least, even for an empty sweep.
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(d) / (pi / 2) - 1e-12)));
    // Handle length for a cubic that follows a circular arc. It takes the sign of step, so one
    // formula serves both directions.
    const double step = d / n, k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < n; ++i) {
        const double s0 = a0 + i * step, s1 = s0 + step;
        const double x0 = std::cos(s0), y0 = std::sin(s0), x1 = std::cos(s1), y1 = std::sin(s1);
        path.cubic_to(cx + r * (x0 - k * y0), cy + r * (y0 + k * x0), cx + r * (x1 + k * y1), cy + r * (y1 - k * x1),
                      cx + r * x1, cy + r * y1);
    }
    return path;
}

canvas::Path circle(double cx, double cy, double r) {
    // The handle length of arc_path() for a quarter turn, 4/3 of tan(22.5 degrees).
    constexpr double k = 0.5522847498307933;
    canvas::Path p;
    p.move_to(cx + r, cy);
    p.cubic_to(cx + r, cy + k * r, cx + k * r, cy + r, cx, cy + r);
    p.cubic_to(cx - k * r, cy + r, cx - r, cy + k * r, cx - r, cy);
    p.cubic_to(cx - r, cy - k * r, cx - k * r, cy - r, cx, cy - r);
    p.cubic_to(cx + k * r, cy - r, cx + r, cy - k * r, cx + r, cy);
    p.close();
    return p;
}

// Butt caps, miter joins and a limit of 4 are the SVG defaults. The SVG paths written here leave
// them out, so both ways of drawing get the same line ends and corners.
void stroke(canvas::Picture& picture, const canvas::Path* path, std::uint32_t colour,
            const canvas::Transform& transform, double width, double opacity) {
    if (!path || path->empty() || picture.empty()) return;
    canvas::Stroke style;
    style.width = width;
    style.cap = canvas::LineCap::Butt;
    style.join = canvas::LineJoin::Miter;
    style.miter_limit = 4;
    canvas::DrawOptions o;
    o.transform = transform;
    o.opacity = unit(opacity);
    canvas::stroke(picture, *path, rgb(colour), style, o);
}

// Appends to the end of svg, so it has to be called after the content it should lie over. The
// closing line is 0.8 wide at radius 50.3, so it covers 49.9 to 50.7 and hides the seam at the
// ring's inner edge.
void ring(std::string& svg) {
    svg += "<defs><linearGradient id='u-bevel' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#fff8ec' "
           "stop-opacity='0.2'/><stop offset='0.5' stop-color='#fff' stop-opacity='0.03'/><stop offset='1' "
           "stop-color='#000' stop-opacity='0.4'/></linearGradient></defs>";
    // Outer circle one way, inner circle the other.
    const std::string d =
        "M 53.6 0 A 53.6 53.6 0 1 1 -53.6 0 A 53.6 53.6 0 1 1 53.6 0 Z M 50 0 A 50 50 0 1 0 -50 0 A 50 50 0 1 0 50 0 Z";
    art::write(svg, "<path d='{}' fill-rule='evenodd' fill='#201e1a'/><path d='{}' fill-rule='evenodd' "
                    "fill='url(#u-bevel)'/>",
               d, d);
    svg += "<circle r='50.3' fill='none' stroke='#000' stroke-opacity='0.8' stroke-width='0.8'/>";
}

// Both stops share one colour and only the alpha falls, so the rim fades without a grey edge. The
// test written as !(r > 0) also turns away a radius that is not a number.
void spot(canvas::Picture& picture, const canvas::Transform& transform, double x, double y, double r,
          double opacity) {
    if (picture.empty() || !(r > 0) || !std::isfinite(r)) return;
    canvas::RadialGradient g;
    g.focal = {x, y};
    g.centre = {x, y};
    g.radius = r;
    g.stops = {{0, canvas::Color{150 / 255.0, 200 / 255.0, 1, unit(opacity)}}, {1, canvas::Color{150 / 255.0, 200 / 255.0, 1, 0}}};
    canvas::DrawOptions o;
    o.transform = transform;
    canvas::fill(picture, circle(x, y, r), g, canvas::FillRule::NonZero, o);
}

// The Mulberry32 generator: each call advances state, and the result lies in [0, 1). The
// arithmetic relies on unsigned 32-bit wrap-around, so the types must not be widened.
double Mulberry32::next() noexcept {
    state += 1831565813u;
    std::uint32_t z = state;
    z = (z ^ (z >> 15)) * (z | 1u);
    z ^= z + (z ^ (z >> 7)) * (z | 61u);
    return static_cast<double>(z ^ (z >> 14)) / 4294967296.0;
}

// Splits a line at a displaced middle and repeats on both halves. It appends only end points, so
// the caller must put the start in points first; depth 5 then adds 32 points in order from start
// to end. The number and order of draws decide the shape, so one extra draw changes everything
// after it.
void bolt(Mulberry32& draws, int depth, std::vector<Spot>& points, std::vector<std::vector<Spot>>* branches,
          Spot start, Spot end) {
    if (depth <= 0) {
        points.push_back(end);
        return;
    }
    const double dx = end.x - start.x, dy = end.y - start.y;
    const double length = std::max(std::hypot(dx, dy), 1e-9);
    const double r = draws.next();
    // Shifts the middle at right angles to the line by up to 0.15 of its length to either side.
    const Spot m{(start.x + end.x) / 2 + 0.3 * (r - 0.5) * -dy, (start.y + end.y) / 2 + 0.3 * (r - 0.5) * dx};
    // The test order matters: without a branch list or below depth 3 no number is drawn. A branch
    // receives no list itself, so branches never fork again.
    if (branches && depth >= 3 && draws.next() < 0.35) {
        const double sign = draws.next() < 0.5 ? -1.0 : 1.0;
        const double turn = 0.4 + 0.6 * draws.next();
        const double reach = length * (0.35 + 0.4 * draws.next());
        const double heading = std::atan2(dy, dx) + sign * turn;
        std::vector<Spot> branch{m};
        // Two levels fewer than the trunk make the branch coarser: forking at depth 5 gives it 8
        // segments.
        bolt(draws, depth - 2, branch, nullptr, m, {m.x + reach * std::cos(heading), m.y + reach * std::sin(heading)});
        branches->push_back(std::move(branch));
    }
    bolt(draws, depth - 1, points, branches, start, m);
    bolt(draws, depth - 1, points, branches, m, end);
}

// Each kind is a separate light that the caller scales by a strength, so the opacities here are
// the values at full strength. The halo peaks at radius 54.6, just outside the ring, and the spill
// at 53.6, the ring's outer edge.
std::string Glow::svg() const {
    std::string out;
    const bool b = blue;
    switch (kind) {
    case 0:
        art::write(out,
                   "<defs><radialGradient id='u-flare' gradientUnits='userSpaceOnUse' cx='0' cy='{}' r='25.3'><stop "
                   "offset='0' stop-color='{}' stop-opacity='0.65'/><stop offset='0.4' stop-color='{}' "
                   "stop-opacity='0.325'/><stop offset='1' stop-color='{}' stop-opacity='0'/></radialGradient></defs>"
                   "<circle r='35.88' fill='url(#u-flare)'/>",
                   b ? -5.152 : 2.3, b ? "#d7e8ff" : "#ffe2a0", b ? "#5a96ff" : "#ffaa3c", b ? "#3c78ff" : "#ff9628");
        break;
    case 1:
        art::write(out,
                   "<defs><radialGradient id='u-halo' gradientUnits='userSpaceOnUse' cx='0' cy='0' r='59.8'><stop "
                   "offset='0.8795986622073578' stop-color='{}' stop-opacity='0'/><stop offset='0.9130434782608695' "
                   "stop-color='{}' stop-opacity='0.06'/><stop offset='1' stop-color='{}' stop-opacity='0'/>"
                   "</radialGradient></defs><circle r='59.8' fill='url(#u-halo)'/>",
                   b ? "#468cff" : "#ff9628", b ? "#468cff" : "#ff9628", b ? "#468cff" : "#ff9628");
        break;
    default:
        art::write(out,
                   "<defs><radialGradient id='u-spill' gradientUnits='userSpaceOnUse' cx='0' cy='0' r='86'><stop "
                   "offset='0.6174418604651163' stop-color='{}' stop-opacity='0'/><stop offset='0.6232558139534884' "
                   "stop-color='{}' stop-opacity='0.16'/><stop offset='1' stop-color='{}' stop-opacity='0'/>"
                   "</radialGradient></defs><circle r='86' fill='url(#u-spill)'/>",
                   b ? "#468cff" : "#ff9628", b ? "#468cff" : "#ff9628", b ? "#468cff" : "#ff9628");
        break;
    }
    return out;
}

// ---- Drawn parts ----------------------------------------------------------------

namespace {

struct Blend {
    double r, g, b, a; // straight colour 0..1 and coverage
};

// The iris drawn directly: one distance per blade and pixel.
void draw_iris(double b, canvas::Picture& target, float x, float y, float scale) {
    // The blades are built on a picture of their own so they can be cut to a circle without
    // touching what the target already holds. If it cannot be made, the target stays as it was.
    auto made = canvas::Picture::make(target.width(), target.height());
    if (!made) return;
    canvas::Picture& scratch = *made;
    const canvas::Transform t = canvas::Transform::translate(x, y) * canvas::Transform::scale(scale);
    const auto edges = blade_edges(b);
    if (b > 0.01)
        for (const BladeEdge& e : edges) {
            // Shadow along the edge of the opening, drawn before the blades so that they cover its
            // outer part. It is left out when nearly shut, when the arcs are too short to matter.
            const canvas::Path p = arc_path(e.sweep, e.x, e.y, 61.3, e.a0, e.a1);
            stroke(scratch, &p, 0x000000, t, 3, 0.45);
        }
    // The loop below reads and writes pixels directly, so earlier drawing has to be finished
    // first; mark_dirty() afterwards reports the change before drawing goes on.
    scratch.flush();
    // Only pixels near the aperture of radius 50 are visited, with 2 pixels to spare for soft
    // edges, cut to the picture's bounds.
    const double half = 50.0 * scale + 2;
    const int x0 = std::max(static_cast<int>(std::floor(x - half)), 0);
    const int x1 = std::min(static_cast<int>(std::ceil(x + half)), scratch.width());
    const int y0 = std::max(static_cast<int>(std::floor(y - half)), 0);
    const int y1 = std::min(static_cast<int>(std::ceil(y + half)), scratch.height());
    struct Box {
        double x0, y0, x1, y1;
    };
    std::array<Box, 8> boxes{};
    for (int k = 0; k < 8; ++k) {
        const BladeEdge& e = edges[k];
        // The bounding box of a blade's shape in the SVG, a disc of 52 joined with the blade
        // circle. The sheen gradient there is relative to this box, so the box must match for both
        // to shade alike.
        boxes[k] = {std::min(e.x - blade_radius, -52.0), std::min(e.y - blade_radius, -52.0),
                    std::max(e.x + blade_radius, 52.0), std::max(e.y + blade_radius, 52.0)};
    }
    constexpr double base_r = 0x19 / 255.0, base_g = 0x16 / 255.0, base_b = 0x12 / 255.0;
    constexpr double sheen_r = 0xdc / 255.0, sheen_g = 0xe2 / 255.0, sheen_b = 0xec / 255.0;
    for (int py = y0; py < y1; ++py) {
        std::uint32_t* row = scratch.row(py);
        const double v = (py + 0.5 - y) / scale;
        for (int px = x0; px < x1; ++px) {
            const double u = (px + 0.5 - x) / scale;
            const std::uint32_t old = row[px];
            // Premultiplied colour 0..1 of the pixel.
            double pa = canvas::alpha_of(old) / 255.0, pr = canvas::red_of(old) / 255.0,
                   pg = canvas::green_of(old) / 255.0, pb = canvas::blue_of(old) / 255.0;
            bool touched = false;
            for (int k = 0; k < 8; ++k) {
                const BladeEdge& e = edges[k];
                const double d = std::hypot(u - e.x, v - e.y);
                // A blade is a plate with a round hole: covered outside blade_radius, clear
                // inside. The edge is softened over one pixel: on the circle c is 0.5, and at
                // scale 2 a point 0.1 units outside gets 0.7.
                const double c = std::clamp((d - blade_radius) * scale + 0.5, 0.0, 1.0);
                if (!(c > 0)) continue;
                const Box& bx = boxes[k];
                // Position along the box's diagonal, 0 at the top left and 1 at the bottom right,
                // as the SVG gradient measures it.
                const double tt = 0.5 * (u - bx.x0) / (bx.x1 - bx.x0) + 0.5 * (v - bx.y0) / (bx.y1 - bx.y0);
                const double fade = tt <= 0.5 ? 1.0 : std::max(1 - (tt - 0.5) / 0.5, 0.0);
                // Follows the opacities of the u-sheen stops: 0.16 to 0.03, then up to 0.25 while
                // fade takes the colour to black. At tt = 0.75 the opacity is 0.14 and the colour
                // is at half brightness.
                const double g = tt <= 0.5 ? 0.16 + (0.03 - 0.16) * std::clamp(tt / 0.5, 0.0, 1.0)
                                           : 0.03 + (0.25 - 0.03) * std::clamp((tt - 0.5) / 0.5, 0.0, 1.0);
                const double cr = g * sheen_r * fade + (1 - g) * base_r;
                const double cg = g * sheen_g * fade + (1 - g) * base_g;
                const double cb = g * sheen_b * fade + (1 - g) * base_b;
                // Ordinary source-over on premultiplied values. Blades go on in index order, so a
                // later one covers an earlier one where they overlap.
                pr = cr * c + pr * (1 - c);
                pg = cg * c + pg * (1 - c);
                pb = cb * c + pb * (1 - c);
                pa = c + pa * (1 - c);
                touched = true;
            }
            if (!touched) continue;
            const auto byte = [](double v) {
                return static_cast<std::uint32_t>(std::clamp(std::round(v * 255.0), 0.0, 255.0));
            };
            const std::uint32_t a = byte(pa);
            // Rounding may lift a colour above its alpha; the min keeps the rule of premultiplied
            // pixels that no channel exceeds alpha.
            row[px] = (a << 24) | (std::min(byte(pr), a) << 16) | (std::min(byte(pg), a) << 8) | std::min(byte(pb), a);
        }
    }
    scratch.mark_dirty();
    for (const BladeEdge& e : edges) {
        // Carries the edge 110 degrees past the opening, across the neighbouring blades, in the
        // direction the arc was already going. These lines come after all the plates, which would
        // otherwise cover them.
        const double end = e.a1 + (e.sweep ? 1 : -1) * 1.9198621771937625;
        const canvas::Path p1 = arc_path(e.sweep, e.x, e.y, 61.1, e.a1, end);
        stroke(scratch, &p1, 0x000000, t, 3, 0.38);
        const canvas::Path p2 = arc_path(e.sweep, e.x, e.y, 62.5, e.a1, end);
        stroke(scratch, &p2, 0x000000, t, 0.9, 0.85);
        const canvas::Path p3 = arc_path(e.sweep, e.x, e.y, 63.05, e.a1, end);
        stroke(scratch, &p3, 0xffffff, t, 0.5, 0.13);
        if (b > 0.01) {
            const canvas::Path h = arc_path(e.sweep, e.x, e.y, 62.5, e.a0, e.a1);
            stroke(scratch, &h, 0xffffff, t, 0.6, 0.22);
        }
    }
    canvas::RadialGradient rim;
    rim.focal = {6, 6};
    rim.centre = {3, 3};
    rim.radius = 52;
    rim.stops = {{0.7884615384615384, canvas::Color{0, 0, 0, 0}}, {1, canvas::Color{0, 0, 0, 0.6}}};
    canvas::DrawOptions o;
    o.transform = t;
    canvas::fill(scratch, circle(0, 0, 52), rim, canvas::FillRule::NonZero, o);
    auto mask = canvas::Mask::make(scratch.width(), scratch.height());
    // Leaves without drawing when no mask can be made, since an uncut iris would spill over the
    // ring.
    if (!mask) return;
    mask->add_path(circle(0, 0, radius), t);
    canvas::apply_mask(scratch, *mask);
    render::put(target, scratch, 0, 0, 1.0f);
}

// Widths grow with stroke_scale but the points do not, because streaks() has already worked the
// scale into them. Each streak is four lines over one another, from wide and faint to thin and
// bright, which reads as a glowing core.
void draw_streaks(const Streaks& s, canvas::Picture& target, const canvas::Transform& t) {
    const double k = std::isfinite(s.stroke_scale) ? s.stroke_scale : 0.0;
    const auto line = [&](const std::vector<Spot>& pts, double width, std::uint32_t colour, double opacity) {
        if (pts.size() < 2) return;
        canvas::Path p;
        p.move_to(pts[0].x, pts[0].y);
        for (std::size_t i = 1; i < pts.size(); ++i) p.line_to(pts[i].x, pts[i].y);
        canvas::Stroke style;
        style.width = width * k;
        style.cap = canvas::LineCap::Round;
        style.join = canvas::LineJoin::Round;
        canvas::DrawOptions o;
        o.transform = t;
        o.opacity = unit(opacity);
        canvas::stroke(target, p, rgb(colour), style, o);
    };
    for (const Streak& st : s.streaks) {
        const double i = std::isfinite(st.intensity) ? st.intensity : 0.0;
        line(st.main, 7, 0x286eff, 0.08 * i);
        line(st.main, 3.8, 0x468cff, 0.2 * i);
        line(st.main, 1.7, 0x82b9ff, 0.55 * i);
        line(st.main, 0.7, 0xebf4ff, 0.95 * i);
        for (const auto& br : st.branches) {
            line(br, 3, 0x468cff, 0.12 * i);
            line(br, 0.9, 0xaad2ff, 0.55 * i);
        }
        spot(target, t, st.end.x, st.end.y, 4.5 * k, 0.6 * i);
    }
}

} // namespace

// Draws one Drawn value with its centre at x, y in picture pixels; scale is pixels per panel unit.
// Positions or scales that are not finite, and scales of 0 or less, draw nothing.
void draw(const Drawn& drawn, canvas::Picture& picture, float x, float y, float scale) {
    if (picture.empty() || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(scale) || !(scale > 0)) return;
    const canvas::Transform t = canvas::Transform::translate(x, y) * canvas::Transform::scale(scale);
    if (const Dim* d = std::get_if<Dim>(&drawn)) {
        canvas::DrawOptions o;
        o.transform = t;
        o.opacity = unit(d->opacity);
        canvas::fill(picture, circle(0, 0, radius), canvas::Color{0, 0, 0, 1}, canvas::FillRule::NonZero, o);
    } else if (const Iris* i = std::get_if<Iris>(&drawn)) {
        draw_iris(unit(i->openness), picture, x, y, scale);
    } else if (const Streaks* s = std::get_if<Streaks>(&drawn)) {
        draw_streaks(*s, picture, t);
    }
}

// ---- The window's layers ------------------------------------------------------

namespace {

art::Layer empty_layer() {
    art::Layer l;
    l.anchor = {centre_x, centre_y};
    // Wide enough for the largest thing drawn here, the spill light of radius 86.
    l.bounds = {-88, -88, 88, 88};
    return l;
}

enum class Content { Lo, Hi, Ultra };

// When neither lo nor ultra is above 0 the answer is Hi, even for a shut window.
Content content_of(const Opening& o) noexcept {
    if (o.lo > 0) return Content::Lo;
    if (o.ultra > 0) return Content::Ultra;
    return Content::Hi;
}

// The lit lens's strength: lamp x (0.28 + 0.72 level).
double lit_of(const Look& l, double level) noexcept { return l.lamp * (0.28 + 0.72 * unit(level)); }

// The SVG counterpart of draw_iris(). Radii, opacities and the order of the steps are repeated in
// both, so a change in one has to be made in the other.
void aperture(std::string& svg, double iris) {
    svg += "<defs><clipPath id='u-aperture'><circle r='50'/></clipPath><linearGradient id='u-sheen' x1='0' y1='0' "
           "x2='1' y2='1'><stop offset='0' stop-color='#dce2ec' stop-opacity='0.16'/><stop offset='0.5' "
           "stop-color='#dce2ec' stop-opacity='0.03'/><stop offset='1' stop-color='#000' stop-opacity='0.25'/>"
           "</linearGradient><radialGradient id='u-rim' gradientUnits='userSpaceOnUse' cx='3' cy='3' fx='6' fy='6' "
           "r='52'><stop offset='0.7884615384615384' stop-color='#000' stop-opacity='0'/><stop offset='1' "
           "stop-color='#000' stop-opacity='0.6'/></radialGradient></defs><g clip-path='url(#u-aperture)'>";
    const auto edges = blade_edges(iris);
    if (iris > 0.01)
        for (const BladeEdge& e : edges)
            art::write(svg, "<path d='{}' fill='none' stroke='#000' stroke-opacity='0.45' stroke-width='3'/>",
                       arc(e.sweep, e.x, e.y, 61.3, e.a0, e.a1));
    // With the even-odd rule the blade circle is cut out of the disc of 52. Parts of the blade
    // circle outside the disc are filled too, but the clip at radius 50 hides them.
    for (const BladeEdge& e : edges) {
        std::string d;
        circle_text(d, 0, 0, 52);
        d += ' ';
        circle_text(d, e.x, e.y, blade_radius);
        art::write(svg, "<path d='{}' fill-rule='evenodd' fill='#191612'/><path d='{}' fill-rule='evenodd' "
                        "fill='url(#u-sheen)'/>",
                   d, d);
    }
    for (const BladeEdge& e : edges) {
        const double end = e.a1 + (e.sweep ? 1 : -1) * 1.9198621771937625;
        art::write(svg, "<path d='{}' fill='none' stroke='#000' stroke-opacity='0.38' stroke-width='3'/>",
                   arc(e.sweep, e.x, e.y, 61.1, e.a1, end));
        art::write(svg, "<path d='{}' fill='none' stroke='#000' stroke-opacity='0.85' stroke-width='0.9'/>",
                   arc(e.sweep, e.x, e.y, 62.5, e.a1, end));
        art::write(svg, "<path d='{}' fill='none' stroke='#fff' stroke-opacity='0.13' stroke-width='0.5'/>",
                   arc(e.sweep, e.x, e.y, 63.05, e.a1, end));
        if (iris > 0.01)
            art::write(svg, "<path d='{}' fill='none' stroke='#fff' stroke-opacity='0.22' stroke-width='0.6'/>",
                       arc(e.sweep, e.x, e.y, 62.5, e.a0, e.a1));
    }
    svg += "<circle r='52' fill='url(#u-rim)'/></g>";
}

// The lightning streaks of the worn ULTRA window, and the sum of their intensities.
Streaks streaks(const Opening& o, double x, double k, double& total) {
    Streaks out;
    total = 0;
    // Nothing appears until progress passes 0.608, and a level of 0 turns the streaks off.
    const double v = smooth((x - 0.608) / 0.392) * unit(o.level);
    out.stroke_scale = k;
    out.strength = v;
    if (!(v > 0)) return out;
    const double t = std::isfinite(o.ultra_time) ? o.ultra_time : 0.0;
    const double b = 46 * k, c = 0.74 * b;
    // A new word for every 0.045 of ultra_time; it seeds the jagged shape, so the shape jumps at
    // that pace.
    const std::uint32_t shape = word_of(t / 0.045);
    for (std::uint32_t i = 0; i < 6; ++i) {
        Mulberry32 rate(97 * i + 5);
        const double ri = rate.next();
        // Counts cycles lasting 0.1 to 0.25 of ultra_time, one length for each streak, with an
        // offset so they do not start together. The whole part h names the cycle and the fraction
        // is the position within it.
        const double ci = 0.37 * i + t / (0.15 * ri + 0.1);
        const double h = std::floor(ci);
        Mulberry32 cycle(7919 * i + 131 * word_of(h) + 3);
        const double a = cycle.next(), p = cycle.next(), q = cycle.next();
        // Decides for the whole cycle whether the streak shows: the chance is near 20% at low
        // strength and 80% at full strength.
        if (!(a <= 0.2 + 0.6 * v)) continue;
        const double theta = (220 * p - 200) * deg;
        // Starts on a flat ellipse slightly above the middle. theta runs from -200 to 20 degrees
        // and y points down, so most starts lie on its upper side.
        const Spot s{b * (0.204 * std::cos(theta) - 0.018), b * (0.089 * std::sin(theta) - 0.112)};
        const double phi = theta + 0.8 * (q - 0.5) + 0.12 * std::sin(2.3 * t + 1.7 * i);
        const double n = s.x * std::cos(phi) + s.y * std::sin(phi);
        // Distance from the start along phi to the circle of radius c. A start at the centre would
        // give c itself, 34.04 for k = 1.
        const double dist = std::sqrt(std::max(c * c - (s.x * s.x + s.y * s.y) + n * n, 0.0)) - n;
        const double reach = (0.45 + 0.55 * v) * dist;
        const Spot end{s.x + reach * std::cos(phi), s.y + reach * std::sin(phi)};
        Mulberry32 draws(shape * 7u + 1u + 1013u * i);
        Streak st;
        st.main.push_back(s);
        bolt(draws, 5, st.main, &st.branches, s, end);
        // Sideways shifts and branches can leave the circle; such points are pulled straight back
        // onto it.
        const auto inside = [c](Spot& pt) {
            const double r = std::hypot(pt.x, pt.y);
            if (r > c) {
                pt.x *= c / r;
                pt.y *= c / r;
            }
        };
        for (Spot& pt : st.main) inside(pt);
        for (auto& br : st.branches)
            for (Spot& pt : br) inside(pt);
        // Taken after the pull-back, so the bright spot sits on the end of the line as drawn.
        st.end = st.main.back();
        const double w = draws.next();
        const double f = ci - h;
        // Rises to 1 in the first 12% of the cycle and then falls evenly to 0.45; at f = 0.56 it
        // is 0.725.
        const double envelope = f < 0.12 ? f / 0.12 : 1 - 0.55 * (f - 0.12) / 0.88;
        st.intensity = (0.35 + 0.65 * v) * envelope * (0.7 + 0.3 * w);
        total += st.intensity;
        out.streaks.push_back(std::move(st));
    }
    return out;
}

art::Sprite window_sprite(double size_w, double size_h, skin::Part part, double k) {
    art::Sprite s;
    s.w = size_w;
    s.h = size_h;
    s.scale = k;
    s.part = part;
    return s;
}

} // namespace

// A hidden window still returns its anchor and bounds, only with no markup. The ring goes on last
// in both cases, over the edge of the iris or the content.
art::Layer ultra(const Opening& o) {
    art::Layer layer = empty_layer();
    if (o.hidden) return layer;
    const double x = unit(o.progress());
    const Look l = look(x);
    std::string& svg = layer.svg;
    if (l.iris < 1 && !(l.pop > 0)) {
        // Opening (or still shut): the iris over the dark window.
        aperture(svg, l.iris);
    } else {
        svg += "<circle r='50' fill='#111'/>";
        const Content c = content_of(o);
        if (c == Content::Lo) {
            // Grows from 0.72 to 1 with pop, and slightly beyond during the overshoot: 1.1 gives
            // 1.028.
            const double f = 0.72 + 0.28 * l.pop;
            art::write(svg, "<circle r='{}' fill='none' stroke='#b08a3c' stroke-width='2'/><ellipse cx='0' cy='{}' "
                            "rx='{}' ry='{}' fill='#c98a3e'/>",
                       45 * f, 33.95 * f, 17.1 * f, 7 * f);
        } else {
            const bool blue = c == Content::Ultra;
            const double f = 0.9 + 0.1 * l.pop;
            art::write(svg, "<circle r='{}' fill='#bdbdb8' stroke='#6a6a66'/><circle r='{}' fill='{}'/><circle "
                            "r='{}' fill='{}' fill-opacity='{}'/>",
                       46 * f, 35.88 * f, blue ? "#0c1a5a" : "#5a2a08", 35.88 * f, blue ? "#3c7cff" : "#ffa030",
                       unit(lit_of(l, o.level)));
        }
    }
    ring(svg);
    return layer;
}

// The first layer is static markup lying behind, the second holds the moving parts. With the iris
// shut the content is skipped, and only the ring with its shadow and the blades remain.
std::array<art::Layer, 2> ultra_worn(const Opening& o) {
    std::array<art::Layer, 2> layers{empty_layer(), empty_layer()};
    if (o.hidden) return layers;
    art::Layer& back = layers[0];
    art::Layer& front = layers[1];
    const double x = unit(o.progress());
    const Look l = look(x);
    if (l.iris > 0) {
        back.svg += "<defs><radialGradient id='u-wall' gradientUnits='userSpaceOnUse' cx='0' cy='0' r='50'><stop "
                    "offset='0' stop-color='#0c0c0c'/><stop offset='0.86' stop-color='#0c0c0c'/><stop offset='1' "
                    "stop-color='#2a2927'/></radialGradient><linearGradient id='u-far' x1='0' y1='0' x2='1' y2='1'>"
                    "<stop offset='0' stop-color='#000' stop-opacity='0.55'/><stop offset='0.55' stop-color='#000' "
                    "stop-opacity='0'/><stop offset='1' stop-color='#fffaf0' stop-opacity='0.12'/></linearGradient>"
                    "</defs><circle r='50' fill='url(#u-wall)'/><circle r='50' fill='url(#u-far)'/>";
        // Half of the screw slot along each axis, so the diagonal stroke reaches 1.4 from the
        // centre and stays inside the head of radius 2.2.
        const double slot = 1.4 / std::numbers::sqrt2;
        for (const double sx : {-32.81, 32.81})
            for (const double sy : {-32.81, 32.81})
                art::write(back.svg,
                           "<circle cx='{}' cy='{}' r='2.2' fill='#3a3a38' stroke='#111' stroke-width='0.6'/><path "
                           "d='M {} {} L {} {}' stroke='#111' stroke-width='0.6'/>",
                           sx, sy, sx - slot, sy - slot, sx + slot, sy + slot);
        front.sprites.push_back(window_sprite(86, 86, skin::Kind::CircuitDisc, 1));
        const Content c = content_of(o);
        if (c == Content::Lo) {
            // k may follow the overshoot, but h is held at 1 because it also drives the shadow's
            // opacity and offset.
            const double k = 0.72 + 0.28 * l.pop, h = std::min(l.pop, 1.0);
            if (h > 0)
                art::write(back.svg,
                           "<defs><radialGradient id='u-wheel-shade' gradientUnits='userSpaceOnUse' cx='{}' cy='{}' "
                           "r='{}'><stop offset='0.86' stop-color='#000' stop-opacity='0'/><stop offset='0.94' "
                           "stop-color='#000' stop-opacity='{}'/><stop offset='1' stop-color='#000' "
                           "stop-opacity='0'/></radialGradient></defs><circle cx='{}' cy='{}' r='{}' "
                           "fill='url(#u-wheel-shade)'/>",
                           3 * h, 5 * h, 48.6 * k, 0.5 * h, 3 * h, 5 * h, 48.6 * k);
            art::Sprite wheel = window_sprite(90.9090909090909, 90.9090909090909, skin::Kind::WireWheel, k);
            wheel.angle = art::finite(o.wheel_angle);
            front.sprites.push_back(wheel);
            const double sleep = unit(o.sleep);
            // The running and the sleeping picture cross-fade: both are present while sleep lies
            // between 0 and 1, and one that would be invisible is not added.
            if (1 - sleep > 0) {
                const double t = -12 * unit(o.run);
                art::Sprite ham =
                    window_sprite(42.75, 22.304347826086957, skin::Part(skin::Kind::Hamster, o.frame), k);
                // Moves the runner along the inside of the wheel and tilts it by the same angle.
                // At full run t is -12, which for k = 1 puts it at about (6.2, 29.1) instead of
                // (0, 29.8) at rest.
                ham.x = -29.797826086956526 * std::sin(t * deg) * k;
                ham.y = 29.797826086956526 * std::cos(t * deg) * k;
                ham.angle = t;
                ham.opacity = 1 - sleep;
                front.sprites.push_back(ham);
            }
            if (sleep > 0) {
                art::Sprite asleep = window_sprite(27, 26.01, skin::Kind::SleepingHamster, k);
                asleep.y = 27.945 * k;
                asleep.opacity = sleep;
                front.sprites.push_back(asleep);
            }
            // Darkens the content by up to 0.55 while it is still growing, and disappears once pop
            // reaches 1.
            if (h < 1) front.drawn.emplace_back(Dim{0.55 * (1 - h)});
        } else {
            const bool blue = c == Content::Ultra;
            const double k = 0.9 + 0.1 * l.pop;
            if (l.pop > 0)
                art::write(back.svg,
                           "<defs><radialGradient id='u-shade' gradientUnits='userSpaceOnUse' cx='{}' cy='{}' "
                           "r='{}'><stop offset='0.75' stop-color='#000' stop-opacity='{}'/><stop offset='1' "
                           "stop-color='#000' stop-opacity='0'/></radialGradient></defs><circle cx='{}' cy='{}' "
                           "r='{}' fill='url(#u-shade)'/>",
                           3 * l.pop, 5 * l.pop, 51.52 * k, 0.55 * std::min(l.pop, 1.0), 3 * l.pop, 5 * l.pop,
                           51.52 * k);
            const double lit = lit_of(l, o.level);
            // The bezel turns through its last 40 degrees as the content settles and ends upright.
            const double turn = -40 * (1 - l.settle);
            front.sprites.push_back(window_sprite(92, 92, blue ? skin::Kind::BlueUnlit : skin::Kind::AmberUnlit, k));
            if (lit > 0) {
                // The lit picture has the same size and scale as the unlit one, so its opacity
                // alone blends between the two.
                art::Sprite s = window_sprite(92, 92, blue ? skin::Kind::BlueLit : skin::Kind::AmberLit, k);
                s.opacity = lit;
                front.sprites.push_back(s);
            }
            art::Sprite bezel = window_sprite(92, 92, blue ? skin::Kind::Bezel3 : skin::Kind::Bezel1, k);
            bezel.angle = turn;
            front.sprites.push_back(bezel);
            if (lit > 0) {
                art::Sprite s = window_sprite(92, 92, blue ? skin::Kind::Bezel4 : skin::Kind::Bezel2, k);
                s.angle = turn;
                s.opacity = lit;
                front.sprites.push_back(s);
            }
            // Unlike lit_of() this has no floor, so at level 0 the lens still glows but the flare
            // is gone.
            const double flare = unit(o.level) * l.lamp;
            if (flare > 0) front.lights.push_back({k, std::min(flare, 1.0), Glow{blue, 0}});
            if (blue && l.pop > 0.5) {
                double total = 0;
                Streaks st = streaks(o, x, k, total);
                // Without a visible streak neither the drawing nor its extra spill of light is
                // added. That light follows the summed intensities, so it flickers with the
                // streaks.
                if (!st.streaks.empty()) {
                    front.drawn.emplace_back(std::move(st));
                    front.lights.push_back({1, std::clamp(total / 12, 0.0, 1.0), Glow{true, 2}});
                }
            }
        }
    }
    // Shadow of the ring, moved down and to the right, strongest at radius 51.8 and gone at 57.8.
    // It has to come before ring(), which lies on top of it.
    back.svg += "<defs><radialGradient id='u-ring-shade' gradientUnits='userSpaceOnUse' cx='1.5' cy='2.5' "
                "r='57.8'><stop offset='0.7923875432525952' stop-color='#000' stop-opacity='0'/><stop "
                "offset='0.8961937716262975' stop-color='#000' stop-opacity='0.4'/><stop offset='1' "
                "stop-color='#000' stop-opacity='0'/></radialGradient></defs><circle cx='1.5' cy='2.5' r='57.8' "
                "fill='url(#u-ring-shade)'/>";
    ring(back.svg);
    // Added after the dimming and the streaks, and dropped once the blades are fully open.
    if (l.iris < 1) front.drawn.emplace_back(Iris{l.iris});
    const Content c = content_of(o);
    if (c != Content::Lo) {
        const bool blue = c == Content::Ultra;
        const double halo = std::min(lit_of(l, o.level), 1.0), spill = std::min(l.lamp * unit(o.level), 1.0);
        // Both lights depend on the lamp, which is 0 until progress passes about 0.507, so a shut
        // window gives off no light although content_of() names a content for it.
        if (halo > 0) front.lights.push_back({1, halo, Glow{blue, 1}});
        if (spill > 0) front.lights.push_back({1, spill, Glow{blue, 2}});
    }
    return layers;
}

} // namespace zt41_panel::ultra
