#include "zt41_panel/art.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>

#include "zt41_panel/fonts.hpp"
#include "zt41_panel/svg.hpp"

namespace zt41_panel::art {

std::string document(View view, std::uint32_t width, std::uint32_t height, std::string_view body) {
    using svg::N;
    std::string out = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='";
    N{view.x}.append_to(out);
    out += ' ';
    N{view.y}.append_to(out);
    out += ' ';
    N{view.w}.append_to(out);
    out += ' ';
    N{view.h}.append_to(out);
    out += "' width='" + std::to_string(width) + "' height='" + std::to_string(height) +
           "' font-family='" + std::string(fonts::family) + "'>";
    out += svg::defs();
    out += body;
    out += "</svg>";
    return out;
}

namespace {

// A box relative to a legend's centre, panel units, y down.
struct Box {
    double x0, y0, x1, y1;
};

// Coordinate bounds of a glyph's path data: x after M, L and H, y after M, L
// and V; white-space separated tokens.
Box glyph_bounds(std::string_view path) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Box b{inf, inf, -inf, -inf};
    char command = 0;
    bool expect_x = true;
    std::size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && std::isspace(static_cast<unsigned char>(path[pos]))) ++pos;
        std::size_t end = pos;
        while (end < path.size() && !std::isspace(static_cast<unsigned char>(path[end]))) ++end;
        const std::string_view token = path.substr(pos, end - pos);
        pos = end;
        if (token.empty()) break;
        if (std::isalpha(static_cast<unsigned char>(token[0]))) {
            command = token[0];
            expect_x = true;
            continue;
        }
        double v = 0;
        std::from_chars(token.data(), token.data() + token.size(), v);
        const bool is_x = command == 'H' || ((command == 'M' || command == 'L') && expect_x);
        const bool is_y = command == 'V' || ((command == 'M' || command == 'L') && !expect_x);
        if (is_x) b.x0 = std::min(b.x0, v), b.x1 = std::max(b.x1, v);
        if (is_y) b.y0 = std::min(b.y0, v), b.y1 = std::max(b.y1, v);
        if (command == 'M' || command == 'L') expect_x = !expect_x;
    }
    return {0.75 * b.x0 - 1.5, 0.75 * b.y0 - 1.5, 0.75 * b.x1 + 1.5, 0.75 * b.y1 + 1.5};
}

// The smallest distance, less 2, from the printed tick of the position at
// `degrees` (radius 61 to 70) to the box centred at radius r on the same ray.
double gap(const Box& box, double degrees, double r) {
    const double a = degrees * std::numbers::pi / 180.0;
    const double s = std::sin(a), c = std::cos(a);
    const double cx = r * s, cy = -r * c;
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= 50; ++i) {
        const double rho = 61.0 + 9.0 * (i * 0.02);
        const double px = rho * s - cx, py = -rho * c - cy;
        const double dx = std::max({box.x0 - px, 0.0, px - box.x1});
        const double dy = std::max({box.y0 - py, 0.0, py - box.y1});
        best = std::min(best, std::hypot(dx, dy));
    }
    return best - 2.0;
}

double radius_for(const Box& box, double degrees) {
    double r = 89.0;
    double g = gap(box, degrees, r);
    while (r < 109.0 && g < 6.5) {
        r += 0.5;
        g = gap(box, degrees, r);
    }
    return r;
}

} // namespace

Layout Layout::measure_in(const fonts::Fonts& fonts, bool lettering) {
    Layout layout{};
    layout.lettering = lettering;

    const double s = legend_size(lettering);
    const fonts::Extent e = fonts.extent(true);
    const double top = 0.36 * s - e.ascender * s - 0.35;
    const double bottom = 0.36 * s + e.descender * s + 0.35;
    for (int k = 0; k < 6; ++k) {
        const double half = fonts.advance(range_legends[k], true, s, 0.0).width * 0.5 * 1.09 + 0.35;
        layout.radii[0][k] = radius_for({-half, top, half, bottom}, legend_angle(k));
        for (int style = 1; style <= 2; ++style)
            layout.radii[style][k] = radius_for(glyph_bounds(wave_glyphs[style - 1][k]), legend_angle(k));
    }

    for (std::size_t i = 0; i < section_titles.size(); ++i) {
        const Title& t = section_titles[i];
        const double span = t.x1 - t.x0;
        if (fonts.advance(t.text, true, 52.0, 0.0).width <= span) layout.titles[i] = span;
    }
    return layout;
}

} // namespace zt41_panel::art
