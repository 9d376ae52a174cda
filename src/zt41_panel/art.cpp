/*
 * Produces the instrument panel's artwork as SVG text: fixed background and lettering as strings,
 * and controls, lamps and plates as Layer values with an anchor and bounds. Helpers append markup
 * to a Sheet, mostly in coordinates relative to a group or to the part's own centre.
 * Layout::measure_in() has to run first, because panel() reads the legend radii and title spans it
 * works out. Moving parts come in two looks: the plain functions draw them in SVG, while those
 * ending in _worn hand over sprites with shading. Several positions recur in more than one
 * function and must be changed together.
 */
#include "zt41_panel/art.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>


#include "zt41_panel/fonts.hpp"
#include "zt41_panel/strip.hpp"
#include "zt41_panel/svg.hpp"

namespace zt41_panel::art {

std::string document(View view, std::uint32_t width, std::uint32_t height, std::string_view body) {
    return document_with(view, width, height, svg::defs(), body);
}

// The view box is in drawing units, width and height in pixels, so their ratio sets the scale.
// defs and body go in unchanged and must already be well-formed markup with escaped text. Text
// that names no font inherits the family set on the root.
std::string document_with(View view, std::uint32_t width, std::uint32_t height, std::string_view defs,
                          std::string_view body) {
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
    out += defs;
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
    // Command letters must stand alone as tokens. Numbers after other commands, curves and
    // lower-case forms included, do not count towards the bounds. For "M 0 8 H 10" the raw range
    // is x 0 to 10 and y 8 to 8, and the result is {-1.5, 4.5, 9, 7.5}.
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
        // M and L take x and y in turn, with expect_x flipping after each number, so further pairs
        // behind one letter work too.
        const bool is_x = command == 'H' || ((command == 'M' || command == 'L') && expect_x);
        const bool is_y = command == 'V' || ((command == 'M' || command == 'L') && !expect_x);
        if (is_x) b.x0 = std::min(b.x0, v), b.x1 = std::max(b.x1, v);
        if (is_y) b.y0 = std::min(b.y0, v), b.y1 = std::max(b.y1, v);
        if (command == 'M' || command == 'L') expect_x = !expect_x;
    }
    // panel() draws these glyphs at scale 0.75 with a stroke of 4, so the line is 3 units wide and
    // reaches 1.5 beyond its centre line.
    return {0.75 * b.x0 - 1.5, 0.75 * b.y0 - 1.5, 0.75 * b.x1 + 1.5, 0.75 * b.y1 + 1.5};
}

// The smallest distance, less 2, from the printed tick of the position at
// `degrees` (radius 61 to 70) to the box centred at radius r on the same ray.
double gap(const Box& box, double degrees, double r) {
    // Samples 51 points along the tick and measures each to the box; a point inside gives 0. The 2
    // taken off is half the tick's stroke width of 4, so an overlap yields -2. The radii 61 and 70
    // must match the ticks drawn in panel().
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

// Moves the box outwards from radius 89 in steps of 0.5 until 6.5 units separate it from the tick.
// The search ends at 109 even when the gap is still smaller.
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

// Works out radii[0] for the text legends, radii[1] and radii[2] for the two sets of wave glyphs,
// and the title spans. The box constants repeat text(): baseline 0.36 of the size below the
// centre, a stretch of 1.09, and 0.35 for half the 0.7 outline. A change there has to be made here
// as well, or the measured boxes no longer fit the drawn legends.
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
        // A title whose natural width at size 52 fits its span gets that span, and panel() spreads
        // the letters to it. A wider title keeps an empty entry and is drawn at its own width
        // instead of being squeezed.
        if (fonts.advance(t.text, true, 52.0, 0.0).width <= span) layout.titles[i] = span;
    }
    return layout;
}


// ---- Writing SVG text -------------------------------------------------------

namespace detail {

void piece(std::string& out, double v) { svg::N{finite(v)}.append_to(out); }
void piece(std::string& out, int v) { out += std::to_string(v); }
void piece(std::string& out, std::string_view v) { out += v; }
namespace {
// The "%.*f" form, written without the C library's formatter: the knob
// skirts alone write thousands of these per frame.
void fixed(std::string& out, double v, int decimals) {
    // The largest double has 309 digits before the point; with sign, point and two decimals that
    // makes 313 characters, which fit. A failed conversion appends nothing.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, finite(v), std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) out.append(buf, r.ptr);
}
} // namespace
void piece(std::string& out, Fixed1 v) { fixed(out, v.value, 1); }
void piece(std::string& out, Fixed2 v) { fixed(out, v.value, 2); }

// Copies template text up to the next "{}" and returns the index just behind it. For "a{}b", a
// call from 0 appends a and returns 3, a call from 3 appends b and returns 4, the size; from there
// nothing more is appended. There is no escape for a literal "{}".
std::size_t until_hole(std::string& out, std::string_view tmpl, std::size_t from) {
    if (from >= tmpl.size()) return tmpl.size();
    const std::size_t hole = tmpl.find("{}", from);
    if (hole == std::string_view::npos) {
        out.append(tmpl.substr(from));
        return tmpl.size();
    }
    out.append(tmpl.substr(from, hole - from));
    return hole + 2;
}

} // namespace detail

namespace {

constexpr double deg = std::numbers::pi / 180.0;
constexpr std::string_view wood_grain = "#3b2213";
constexpr std::string_view screw_head = "#2a2622";
constexpr std::string_view deep_black = "#050404";
constexpr std::string_view metal_edge = "#77786f";
constexpr std::string_view highlight = "#f7f7f2";

// A point at radius r and angle a (degrees clockwise from straight up).
struct Polar {
    double x, y;
};
// The minus sign is needed because SVG's y grows downwards: polar(70, 0) is (0, -70) and polar(70,
// 90) is (70, 0).
Polar polar(double r, double degrees) {
    const double a = degrees * deg;
    return {r * std::sin(a), -r * std::cos(a)};
}

// Half away from zero, as every rounding of the panel.
double round_half(double v) { return std::round(v); }

void line(Sheet& sheet, double x1, double y1, double x2, double y2, double width) {
    sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='{}' stroke-linecap='round'/>", x1,
                y1, x2, y2, print_colour, width);
}

// Leaves the group open: the caller has to append the closing tag after its contents, or what
// follows is shifted too.
void open_group(Sheet& sheet, double x, double y) { sheet.write("<g transform='translate({} {})'>", x, y); }

// Runs in the coordinates of the group the caller opened. The right strip ends at 3080 + 28 =
// 3108, the full width, and the bottom strip covers the last 6 of the height.
void trims(Sheet& sheet, double height) {
    sheet.write("<rect x='0' y='0' width='15' height='{}' fill='url(#trim)'/>", height);
    sheet.write("<rect x='{}' y='0' width='28' height='{}' fill='url(#trim)'/>", 3080.0, height);
    sheet.write("<rect x='0' y='{}' width='{}' height='6' fill='url(#trim)'/>", height - 6.0, 3108.0);
}

void screw(Sheet& sheet, const Screw& s) {
    sheet.write("<circle cx='{}' cy='{}' r='{}' fill='{}'/>", s.x, s.y, s.r, screw_head);
    sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='2'/>", s.x - 0.7 * s.r,
                s.y - 0.2 * s.r, s.x + 0.7 * s.r, s.y + 0.2 * s.r, deep_black);
}

void shadow_circle(Sheet& sheet, double x, double y, double r) {
    sheet.write("<circle cx='{}' cy='{}' r='{}' fill='{}' fill-opacity='{}'/>", x, y, r, "#000000", 0.5);
}

// Sizes that follow the lettering choice.
double name_size(const Sheet& s) { return s.pick(22, 19); }
double word_size(const Sheet& s) { return s.pick(17, 15); }

// One printed name: tone 0, centred. size 0 means the name size.
struct Name {
    std::string_view text;
    double x, y;
    double size = 0;
};

void names(Sheet& sheet, std::span<const Name> list) {
    for (const Name& n : list) text(sheet, n.text, 0, false, {}, n.x, n.y, n.size > 0 ? n.size : name_size(sheet));
}

// The fixed seed makes the grain the same on each call. The product stays below 2^46, so 64 bits
// are enough, and with a prime modulus the state cannot reach 0. Adding or moving a call of u()
// changes the lines that follow.
void grain(Sheet& sheet) {
    std::uint64_t state = 7;
    const auto u = [&state] {
        state = state * 16807 % 2147483647;
        return static_cast<double>(state) / 2147483647.0;
    };
    struct Box {
        double x, y, w, h;
        int lines;
    };
    for (const Box& b : {Box{-330, 6, 3438, 118, 7}, Box{0, 931, 3108, 104, 6}}) {
        for (int k = 0; k < b.lines; ++k) {
            // Line k stays in the middle 60% of its strip. In the first box a strip is 118 / 7 =
            // 16.9 high, so neighbours start at least 6.7 apart, while the wobble is at most 2.95
            // either way: the centre lines cannot cross.
            const double base = b.y + b.h * (k + 0.2 + 0.6 * u()) / b.lines;
            std::string points;
            for (int i = 0; i <= 8; ++i) {
                const double x = b.x + b.w * i / 8.0;
                const double y = base + b.h * (u() - 0.5) * 0.05;
                if (i > 0) points += ' ';
                write(points, "{},{}", Fixed1{x}, Fixed1{y});
            }
            sheet.write("<polyline points='{}' fill='none' stroke='{}' stroke-width='{}' stroke-opacity='0.3'/>",
                        points, wood_grain, 1.5 + 2.5 * u());
        }
    }
}

// Four parallel diagonals cut the corner at (3072, 1761), 11 apart along its edges; the longest
// runs from (3028, 1761) to (3072, 1717).
void resize_grip(Sheet& sheet) {
    for (int i = 1; i <= 4; ++i)
        sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-opacity='0.65' stroke-width='4' "
                    "stroke-linecap='round'/>",
                    3072.0 - 11.0 * i, 1761.0, 3072.0, 1761.0 - 11.0 * i, print_colour);
}

// Part 2 knobs are placed by x and y in whole-panel units, outside a group, unlike the part 0
// dials that panel() shifts down by 130.
void band_dials(Sheet& sheet) {
    for (const controls::Control& c : controls::table)
        if (c.part == 2 && c.kind == controls::Kind::Knob) draw_dial(sheet, c.style, c.x, c.y);
}

// Dial tables.
struct Tick {
    double angle, r1 = 58, r2 = 71, width = 4;
};
struct Number {
    std::string_view text;
    double angle;
    std::optional<double> radius{};
};
struct Word {
    std::string_view text;
    double x, y;
};

// Counts UTF-8 characters by skipping continuation bytes: an en dash and a digit take four bytes
// and count as 2.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

} // namespace

// Tone 0 has a 0.7 outline and a 1.09 stretch, tone 1 the same colour without either, other tones
// are grey. The text sits at x 0 and is moved by the transform, so the stretch works around its
// anchor point. y is a middle height, with the baseline 0.36 of the size below it. text is escaped
// here, but extra goes in as raw attributes.
void text(Sheet& sheet, std::string_view text, int tone, bool start, std::string_view extra, double x, double y,
          double size) {
    std::string paint;
    if (tone == 0)
        write(paint, "fill='{}' font-weight='700' stroke='{}' stroke-width='0.7' paint-order='stroke'", print_colour,
              print_colour);
    else
        write(paint, "fill='{}' font-weight='700'", tone == 1 ? print_colour : std::string_view("#c8c8c2"));
    sheet.write("<text x='0' y='{}' transform='translate({} {}) scale({} 1)' text-anchor='{}' font-size='{}' {} "
                "{}>{}</text>",
                0.36 * size, x, y, tone == 0 ? 1.09 : 1.0, start ? "start" : "middle", size, paint, extra,
                svg::escape(text));
}

// Later markup covers earlier, so wood, grain and screws come before the panel, and the strip's
// lettering after its surfaces. The areas join without gaps: wood to 130, panel to 130 + 795 =
// 925, wood to 925 + 116 = 1041, lower part to 1041 + 734 = 1775.
std::string background(const Layout& layout) {
    Sheet sheet(layout);
    sheet.write("<rect x='0' y='0' width='{}' height='{}' fill='url(#wood-h)'/>", 3108.0, 130.0);
    sheet.write("<rect x='0' y='{}' width='{}' height='{}' fill='url(#wood-h)'/>", 925.0, 3108.0, 116.0);
    grain(sheet);
    for (std::size_t i = 0; i < 4; ++i) screw(sheet, {3108.0 * screw_fractions[i], 108, 7});
    panel(sheet, layout, false);
    sheet.write("<rect x='0' y='{}' width='{}' height='{}' fill='{}'/>", 1041.0, 3108.0, 734.0, panel_colour);
    open_group(sheet, 0, 1041);
    trims(sheet, 734);
    sheet.out += "</g>";
    strip::surfaces(sheet);
    column(sheet, false);
    strip::print(sheet, fonts::family);
    band_dials(sheet);
    resize_grip(sheet);
    return std::move(sheet.out);
}

// Repeats the lettering steps of background() at the same positions without the filled surfaces. A
// print step added to one has to be added to the other, or the two images differ.
std::string printed(const Layout& layout) {
    Sheet sheet(layout);
    panel(sheet, layout, true);
    column(sheet, true);
    strip::print(sheet, fonts::family);
    band_dials(sheet);
    resize_grip(sheet);
    return std::move(sheet.out);
}

// Shades the wood edges, redraws the trims and casts the controls' shadows, offset right and down
// as from a light at the upper left. Its own gradients and filters are defined here, but the trims
// refer to the id trim, which the enclosing document has to supply.
std::string worn_overlay() {
    Sheet sheet;
    sheet.out +=
        "<defs><linearGradient id='edge-lit' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#ffe6c8' "
        "stop-opacity='0.16'/><stop offset='1' stop-color='#ffe6c8' stop-opacity='0'/></linearGradient>"
        "<linearGradient id='edge-dark' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#000' "
        "stop-opacity='0'/><stop offset='1' stop-color='#000' stop-opacity='0.45'/></linearGradient>"
        "<linearGradient id='under-wood' x1='0' y1='0' x2='0' y2='1'><stop offset='0' stop-color='#000' "
        "stop-opacity='0.6'/><stop offset='1' stop-color='#000' stop-opacity='0'/></linearGradient>"
        "<filter id='long' x='-0.6' y='-0.6' width='2.2' height='2.2'><feGaussianBlur stdDeviation='7'/></filter>"
        "<filter id='soft' x='-0.5' y='-0.5' width='2' height='2'><feGaussianBlur stdDeviation='3.5'/></filter>"
        "<filter id='softer' x='-0.5' y='-0.5' width='2' height='2'><feGaussianBlur stdDeviation='2'/></filter>"
        "</defs>";
    struct Band {
        double y, h;
        std::string_view id;
    };
    // The strips follow the edges of the two wood areas: 116 + 14 = 130 and 1027 + 14 = 1041 are
    // their lower ends.
    for (const Band& b : {Band{0, 10, "edge-lit"}, Band{116, 14, "edge-dark"}, Band{925, 10, "edge-lit"},
                          Band{1027, 14, "edge-dark"}})
        sheet.write("<rect x='0' y='{}' width='{}' height='{}' fill='url(#{})'/>", b.y, 3108.0, b.h, b.id);
    for (const double y : {130.0, 1041.0})
        sheet.write("<rect x='{}' y='{}' width='{}' height='14' fill='url(#under-wood)'/>", 0.0, y, 3108.0);
    open_group(sheet, 0, 130);
    trims(sheet, 795);
    sheet.out += "</g>";
    open_group(sheet, 0, 1041);
    trims(sheet, 734);
    sheet.out += "</g>";
    const auto lever_shadow = [&](double x, double y, double r) {
        sheet.write("<circle cx='{}' cy='{}' r='{}' fill='#000' fill-opacity='0.5' filter='url(#softer)'/>", x, y, r);
    };
    // centre() is also the anchor control_worn() uses, so shadow and control stay together.
    for (const controls::Control& c : controls::table) {
        const auto [x, y] = c.centre();
        switch (c.kind) {
        case controls::Kind::Knob:
        case controls::Kind::Rotary: {
            const double r = c.kind == controls::Kind::Rotary ? 52 : c.flag == 1 ? 65 : 54;
            sheet.write("<circle cx='{}' cy='{}' r='{}' fill='#000' fill-opacity='0.55' filter='url(#long)'/>"
                        "<circle cx='{}' cy='{}' r='{}' fill='#000' fill-opacity='0.7' filter='url(#softer)'/>",
                        x + 10, y + 14, r, x + 2, y + 3, r);
            break;
        }
        case controls::Kind::Rocker:
            sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='3' fill='#000' fill-opacity='0.4' "
                        "filter='url(#softer)'/>",
                        x - c.w / 2 + 1, y - c.h / 2 + 2, c.w + 3, c.h + 3);
            break;
        case controls::Kind::Lever: lever_shadow(x + 2, y + 3, 0.46 * std::min(c.w, c.h)); break;
        case controls::Kind::Wheel: break;
        }
    }
    // This and the two circles below are the shadows of the power switch, its lamp and the
    // overload lamp, 2 right and 3 below the parts: the lamp at (3023, 556) gets its shadow at
    // (3025, 559). They have to follow the anchors in power_worn(), lamp_worn() and
    // overload_worn().
    sheet.write("<rect x='{}' y='{}' width='48' height='124' rx='3' fill='#000' fill-opacity='0.55' "
                "filter='url(#softer)'/>",
                3002.0, 651.0);
    for (const auto& [x, y, r] : {std::array<double, 3>{3025, 559, 20}, std::array<double, 3>{1766, 407, 24}})
        sheet.write("<circle cx='{}' cy='{}' r='{}' fill='#000' fill-opacity='0.55' filter='url(#softer)'/>", x, y,
                    r);
    // A nut's corners lie at r + 6, so its shadow takes that radius; the plain jack of 34 gets
    // 38.1.
    for (const Jack& j : jacks()) lever_shadow(j.x + 2, j.y + 3, j.nut ? j.r + 6 : 1.12 * j.r);
    return std::move(sheet.out);
}

// printed_only leaves out the fills, trims and jack but keeps the lines and lettering. Coordinates
// are relative to the group at height 130, so y 581 in here is 711 on the whole panel.
void panel(Sheet& sheet, const Layout& layout, bool printed_only) {
    open_group(sheet, 0, 130);
    if (!printed_only) {
        sheet.write("<rect x='0' y='0' width='{}' height='{}' fill='{}'/>", 3108.0, 795.0, panel_colour);
        sheet.write("<rect x='0' y='0' width='{}' height='7' fill='{}' fill-opacity='{}'/>", 3108.0, "#000000", 0.5);
        trims(sheet, 795);
    }
    // Printed dividers.
    struct Run {
        double x, y1, y2;
    };
    // The stub under the first KEYBOARD CONTROL rocker has no room beside the
    // large lettering's KEYBOARD: it is left out there rather than cut through it.
    for (const Run& r : {Run{445, 9, 198}, Run{445, 297, 788}, Run{1122, 9, 788}, Run{1908, 9, 98},
                         Run{1908, 319, 356}, Run{1908, 414, 420}, Run{1908, 514, 788}, Run{2578, 9, 788},
                         Run{2956, 9, 788}})
        if (!(sheet.lettering && r.x == 1908 && r.y1 == 414)) line(sheet, r.x, r.y1, r.x, r.y2, 4);
    line(sheet, 1976, 447, 2578, 447, 4);
    // Section titles, letter-spaced to their span when they fit it.
    static constexpr std::array<double, 5> title_y{708.28, 708.28, 705.28, 705.28, 704.28};
    for (std::size_t i = 0; i < section_titles.size(); ++i) {
        const Title& t = section_titles[i];
        std::string extra;
        if (layout.titles[i]) write(extra, "textLength='{}' lengthAdjust='spacing'", *layout.titles[i]);
        text(sheet, t.text, 1, false, extra, (t.x0 + t.x1) / 2, title_y[i], 52);
    }
    // Dials and rotary switch legends.
    for (const controls::Control& c : controls::table) {
        if (c.part != 0) continue;
        if (c.kind == controls::Kind::Knob) {
            draw_dial(sheet, c.style, c.x, c.y);
        } else if (c.kind == controls::Kind::Rotary) {
            open_group(sheet, c.x, c.y);
            for (int k = 0; k < 6; ++k) {
                const Polar a = polar(61, legend_angle(k)), b = polar(70, legend_angle(k));
                sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='4'/>", a.x, a.y, b.x,
                            b.y, print_colour);
            }
            for (int k = 0; k < 6; ++k) {
                // The style doubles as the row of radii: 0 for text legends, 1 and 2 for the wave
                // sets, while a style from 3 up borrows row 0. measure_in() chose these radii to
                // clear the ticks drawn just above.
                const double r = layout.radii[c.style < 3 ? c.style : 0][k];
                const Polar p = polar(r, legend_angle(k));
                open_group(sheet, round_half(100 * p.x) / 100, round_half(100 * p.y) / 100);
                if (c.style == 0)
                    text(sheet, range_legends[k], 0, false, {}, 0, 0, word_size(sheet));
                else
                    sheet.write("<path d='{}' transform='scale({})' fill='none' stroke='{}' stroke-width='{}' "
                                "stroke-linecap='round' stroke-linejoin='round'/>",
                                wave_glyphs[c.style == 1 ? 0 : 1][k], 0.75, print_colour, 4.0);
                sheet.out += "</g>";
            }
            sheet.out += "</g>";
        }
    }
    // Control names; the mixer marks and the PHONES jack in their places.
    const double word = word_size(sheet);
    const double lx = sheet.pick(1940, 1948);  // clear of the rockers and of "200" beside them
    const Name first[] = {
        {"TUNE", 229, 162},
        {"OSCILLATOR", 446, sheet.pick(211, 212)},
        {"MODULATION", 446, sheet.pick(229, 232)},
        {"ON", 492, 313},
        {"GLIDE", 128, 381},
        {"MODULATION MIX", 332, 381},
        {"RANGE", 618, 57},
        {"OSCILLATOR \u20131", 821, 57},
        {"FREQUENCY", 821, 81},
        {"WAVEFORM", 1022, 57},
        {"OSCILLATOR \u20132", 822, sheet.pick(257, 260)},
        {"OSCILLATOR \u20133", 822, sheet.pick(468, 471)},
        // Raised by 10 above their old places (490/509, 480/499 large): CONTROL's last letter
        // stood on the "3" of the RANGE dial's "32'" at small sizes.
        {"OSC. 3", 490, sheet.pick(470, 480), 16},
        {"CONTROL", 490, sheet.pick(489, 499), 16},
        {"VOLUME", 1221, 59},
    };
    names(sheet, first);
    static constexpr std::array<double, 5> rows{170, 274, 377, 481, 583};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The strokes alternate between two columns, 1316 for even rows and 1477 for odd ones,
        // while ON stays at 1467.
        const double x0 = i % 2 == 0 ? 1316 : 1477;
        line(sheet, x0, rows[i], x0 + 45, rows[i], 4);
        text(sheet, "ON", 0, false, {}, 1467, rows[i] + 40, word);
    }
    const Name second[] = {
        {"EXTERNAL", 1620, 144},
        {"INPUT VOLUME", 1622, 164},
        {"NOISE VOLUME", 1622, 385},
        {"OVERLOAD", 1763, 226},
        {"WHITE", 1764, 407},
        {"PINK", 1764, 558},
        {"FILTER", 1910, sheet.pick(111, 112)},
        {"MODE", 1910, sheet.pick(130, 132)},
        {"LO", 1860, 207},
        {"HI", lx, 207},
        {"FILTER", 1910, sheet.pick(231, 233)},
        {"MODULATION", 1910, sheet.pick(251, 253)},
        {"ON", lx, sheet.pick(328, 329)},
        {"ON", lx, sheet.pick(348, 350)},
        {"1", 1837, 385},
        {"KEYBOARD", 1910, sheet.pick(426, 431)},
        {"CONTROL", 1910, sheet.pick(446, 448)},
        {"2", 1837, 485},
        {"ON", lx, 523},
        {"FILTER", 2282, 31, 31},
        {"CUTOFF FREQUENCY", 2081, 55},
        {"EMPHASIS", 2280, 55},
        {"AMOUNT", 2482, 32},
        {"OF CONTOUR", 2482, 54},
        {"ATTACK TIME", 2081, 266},
        {"DECAY TIME", 2281, 266},
        {"SUSTAIN LEVEL", 2483, 266},
        {"ATTACK TIME", 2081, 486},
        {"DECAY TIME", 2281, 486},
        {"SUSTAIN LEVEL", 2483, 486},
        {"LOUDNESS CONTOUR", 2284, 462, 27},
        {"VOLUME", 2681, 51},
        {"MAIN OUTPUT", 2854, 51},
        {"ON", 2902, sheet.pick(203, 200)},
        {"A\u2013440", 2682, 336},
        {"ON", 2728, 413},
        {"FEEDBACK", 2682, 485},
        {"PHONES", 2856, 485},
    };
    names(sheet, second);
    if (!printed_only) {
        sheet.write("<g transform='translate({} {})' opacity='0.5'>", 2855.0, 581.0);
        jack(sheet, false, 34);
        sheet.out += "</g>";
    }
    const Name third[] = {
        {"QUALITY", 3023, 168},  {"ULTRA", 3023, 216, 15}, {"HI", 2983, 266, 15},
        {"LO", 3023, 318, 15},   {"POWER", 3023, 465},     {"ON", 3023, 500},
    };
    names(sheet, third);
    sheet.out += "</g>";
}

// Coordinates are relative to the group at (42, 1003). As in panel(), printed_only drops the solid
// parts, here screws and jacks, and keeps the names.
void column(Sheet& sheet, bool printed_only) {
    open_group(sheet, 42, 1003);
    if (!printed_only) {
        for (const Screw& s : column_screws()) screw(sheet, s);
        for (const double y : {265.0, 345.0}) {
            sheet.write("<g transform='translate({} {})' opacity='0.5'>", 46.0, y);
            jack(sheet, true, 22);
            sheet.out += "</g>";
        }
    }
    const double word = word_size(sheet);
    const Name list[] = {
        {"GLIDE", 118, 265},
        {"DECAY", 118, 345},
        {"ON", 250, 299, word},
        {"ON", 250, 379, word},
        {"ON", 250, 219, word},
        {"PRIORITY", 108, 95},
        {"RETRIGGER", sheet.pick(96, 104), 185},
        {"LAST", 214, 62, word},
        {"LOW", 174, 133, word},
        {"HIGH", 254, 133, word},
        {"PITCH", 82, 683.75},
        {"MOD.", 204, 683.75},
    };
    names(sheet, list);
    sheet.out += "</g>";
}

// The switch collects ticks, numbers and words around the dial's centre, and the drawing after it
// is shared, so a new style needs no more than its lists. Angles are degrees clockwise from
// straight up. An unknown style is drawn as the plain 0 to 10 dial.
void draw_dial(Sheet& sheet, int style, double x, double y) {
    std::vector<Tick> ticks;
    std::vector<Number> numbers;
    std::vector<Word> words;
    // even(11, -150, 30) and even(9, -150, 37.5) both end at 150, since 10 * 30 and 8 * 37.5 are
    // 300.
    const auto even = [&](int n, double from, double step) {
        for (int k = 0; k < n; ++k) ticks.push_back({from + step * k});
    };
    static constexpr std::array<std::string_view, 6> plain{"0", "2", "4", "6", "8", "10"};
    switch (style) {
    case 1:
    case 2: {
        even(11, -150, 30);
        const std::string_view d = style == 1 ? "\u20132" : "\u20134", h = style == 1 ? "\u20131" : "\u20132";
        const std::string_view p1 = style == 1 ? "1" : "2", p2 = style == 1 ? "2" : "4";
        numbers = {{d, -120}, {h, -60}, {"0", 0}, {p1, 60}, {p2, 120}};
        break;
    }
    case 3:
        for (int k = 0; k < 15; ++k) {
            // These are whole numbers, so a is exactly 0 at k = 7 and the comparison below
            // reliably picks the longer, thicker centre tick.
            const double a = -140 + 20.0 * k;
            ticks.push_back(a == 0 ? Tick{0, 71, 93, 7} : Tick{a, 72, 85});
        }
        ticks.push_back({-156, 72, 85});
        ticks.push_back({156, 72, 85});
        numbers = {{"\u20137", -140}, {"\u20135", -100}, {"\u20133", -60}, {"\u20131", -20},
                   {"1", 20},         {"3", 60},         {"5", 100},        {"7", 140}};
        break;
    case 4:
        for (const double a : {-150.0, -120.0, -105.0, -90.0, -60.0, -30.0, 0.0, 30.0, 49.0, 67.0, 86.0, 108.0, 148.0})
            ticks.push_back(a == -90 ? Tick{a, 58, 78} : Tick{a});
        // "200" stands beyond its long tick's end, and "600" (with "1", its
        // twin across the top) beyond its tick's, with bare panel between.
        numbers = {{"10", -120}, {"200", -90, sheet.pick(100, 98)}, {"600", -30, 83}, {"1", 30, 83}, {"5", 67},
                   {"10", 108}};
        words = {{"M-SEC.", -61, 75}, {"SEC.", 50, 75}};
        break;
    case 6:
        even(9, -150, 37.5);
        for (int k = 0; k < 9; ++k) {
            static constexpr std::array<std::string_view, 9> v{"2", "3", "4", "5", "6", "7", "8", "9", "10"};
            numbers.push_back({v[k], -150 + 37.5 * k});
        }
        break;
    case 7:
        even(9, -150, 37.5);
        numbers = {{"0", -150}, {"25", -75}, {"50", 0}, {"75", 75}, {"100", 150}};
        break;
    case 8:
        even(9, -150, 37.5);
        numbers = {{"0", -150}, {"6", -75}, {"12", 0}, {"18", 75}, {"24", 150}};
        break;
    case 9: {
        // Steps of 250 / 7 = 35.7 degrees put the ninth tick at 135.7, so the end at 150 needs its
        // own. Numbers stand at every second step, which puts "0" at 64.3 and "+10" at 135.7.
        for (int k = 0; k <= 8; ++k) ticks.push_back({-150 + 250.0 / 7.0 * k});
        ticks.push_back({150});
        static constexpr std::array<std::string_view, 5> v{"\u201330", "\u201320", "\u201310", "0", "+10"};
        for (int k = 0; k < 5; ++k) numbers.push_back({v[k], -150 + 250.0 / 7.0 * (2 * k)});
        break;
    }
    default: // 0 plain and 5 MODULATION MIX
        even(11, -150, 30);
        for (int k = 0; k < 6; ++k) numbers.push_back({plain[k], -150 + 60.0 * k});
        if (style == 5) words = {{"OSC. 3", -50, 100}, {"NOISE", 49, 100}};
        break;
    }
    open_group(sheet, x, y);
    for (const Tick& t : ticks) {
        const Polar a = polar(t.r1, t.angle), b = polar(t.r2, t.angle);
        line(sheet, a.x, a.y, b.x, b.y, t.width);
    }
    const double f = word_size(sheet);
    const double r0 = style == 3 ? 98 : 86;
    for (const Number& n : numbers) {
        // Longer texts move outwards the more they lie beside the dial, where their width points
        // at the ticks. With f = 15, the "10" at 150 degrees gets 86 + 4.905 * 1 * 0.5 = 88.5,
        // while a text straight above keeps r0. The text must not be empty, as characters() - 1
        // would wrap around.
        const double r = n.radius ? *n.radius
                                  : r0 + f * 0.3 * 1.09 * static_cast<double>(characters(n.text) - 1) *
                                             std::abs(std::sin(n.angle * deg));
        const Polar p = polar(r, n.angle);
        text(sheet, n.text, 0, false, {}, p.x, p.y, f);
    }
    for (const Word& w : words) text(sheet, w.text, 0, false, {}, w.x, w.y, f - 1);
    sheet.out += "</g>";
}

// Draws around the origin, so the caller sets the place with a group. The nut is a hexagon with
// its corners at r + 6 and has to come first, beneath shadow and rings.
void jack(Sheet& sheet, bool nut, double r) {
    if (nut) {
        std::string corners;
        for (int i = 0; i < 6; ++i) {
            const Polar p = polar(r + 6, 30.0 + 60.0 * i);
            if (i > 0) corners += ' ';
            write(corners, "{},{}", Fixed2{p.x}, Fixed2{p.y});
        }
        sheet.write("<polygon points='{}' fill='url(#cap)' stroke='{}' stroke-width='1.5'/>", corners, metal_edge);
    }
    shadow_circle(sheet, 3, 4, r + 1);
    sheet.write("<circle r='{}' fill='url(#cap)' stroke='{}' stroke-width='1.5'/>", r, metal_edge);
    sheet.write("<circle r='{}' fill='none' stroke='{}' stroke-width='3'/>", 0.66 * r, metal_edge);
    sheet.write("<circle r='{}' fill='{}'/>", 0.36 * r, deep_black);
}

std::array<Screw, 10> column_screws() {
    return {{{164, 265, 5},
             {264, 265, 5},
             {164, 345, 5},
             {264, 345, 5},
             {164, 185, 5},
             {264, 185, 5},
             {19.5, 428, 5},
             {19.5, 652, 5},
             {141.5, 428, 5},
             {141.5, 652, 5}}};
}

// The (42, 1003) added here is the group offset of column(), and the first loop repeats the height
// and size background() gives its top screws. If either changes there, this list no longer matches
// the drawing.
std::vector<Screw> top_screws(std::span<const double> fractions) {
    std::vector<Screw> out;
    for (const double f : fractions) out.push_back({3108.0 * f, 108, 7});
    for (const Screw& s : column_screws()) out.push_back({s.x + 42, s.y + 1003, s.r});
    return out;
}

// Whole-panel positions of the jacks that column() and panel() draw inside groups: 1003 + 265 =
// 1268, 1003 + 345 = 1348 and 130 + 581 = 711. worn_overlay() reads them for shadows, so they must
// follow a change there.
std::array<Jack, 3> jacks() { return {{{88, 1268, 22, true}, {88, 1348, 22, true}, {2855, 711, 34, false}}}; }

// The origin is the plate's upper left corner, which anchor puts at (2578, 24); bounds leave a
// margin around the 261 by 82 shape. Tone 2 gives the grey lettering without the stretch.
Layer plate() {
    Layer layer;
    Sheet sheet;
    const double w = 261, h = 82, r = 3;
    sheet.write("<path d='M {} 0 H {} A {} {} 0 0 1 {} {} V {} A {} {} 0 0 1 {} {} H {} A {} {} 0 0 1 0 {} V {} A "
                "{} {} 0 0 1 {} 0 Z' fill='{}'/>",
                r, w - r, r, r, w, r, h - r, r, r, w - r, h, r, r, r, h - r, r, r, r, r, "#0c0b0b");
    text(sheet, "ZT-41", 2, true, {}, 24, 31, 38);
    text(sheet, "NIMBEL WORKS", 2, true, "letter-spacing='4.2'", 26, 64, 12);
    layer.svg = std::move(sheet.out);
    layer.anchor = {2578, 24};
    layer.bounds = {-24, -10, 285, 92};
    return layer;
}

// Splits the plate by depth: shadows in svg, the metal as a sprite centred at (130.5, 41), half of
// 261 by 82, and the lettering in top so that it lies over the metal.
Layer plate_worn() {
    Layer layer;
    write(layer.svg,
          "<defs><filter id='plate-shadow' x='-0.2' y='-0.5' width='1.4' height='2'><feGaussianBlur "
          "stdDeviation='4'/></filter></defs><rect x='3' y='5' width='{}' height='{}' rx='4' fill='#000' "
          "fill-opacity='0.6' filter='url(#plate-shadow)'/><rect x='1' y='1.5' width='{}' height='{}' rx='3' "
          "fill='#000' fill-opacity='0.5'/>",
          261.0, 82.0, 261.0, 82.0);
    Sprite metal;
    metal.w = 261;
    metal.h = 82;
    metal.x = 130.5;
    metal.y = 41;
    metal.part = {kind::nameplate, 0};
    layer.sprites.push_back(metal);
    struct Embossed {
        std::string_view text;
        double x, y, size;
        std::string_view extra;
    };
    struct Pass {
        double dx, dy;
        std::string_view colour;
        double opacity;
    };
    // Each text is written three times: a faint white copy to the lower right, a dark one to the
    // upper left, then the face colour. The face has to come last, so that it covers the others
    // down to slim edges.
    for (const Embossed& e : {Embossed{"ZT-41", 24, 31, 38, ""}, Embossed{"NIMBEL WORKS", 26, 64, 12,
                                                                           "letter-spacing='4.2'"}})
        for (const Pass& p : {Pass{0.6, 0.7, "#ffffff", 0.1}, Pass{-0.5, -0.6, "#000000", 0.75},
                              Pass{0, 0, "#e4ded0", 0.95}})
            write(layer.top,
                  "<text x='{}' y='{}' text-anchor='start' font-size='{}' font-weight='700' fill='{}' "
                  "fill-opacity='{}' {}>{}</text>",
                  e.x + p.dx, e.y + 0.36 * e.size + p.dy, e.size, p.colour, p.opacity, e.extra, svg::escape(e.text));
    layer.anchor = {2578, 24};
    layer.bounds = {-24, -10, 285, 96};
    return layer;
}

// The label floats above its point: at size 20 the box runs from -36 to -6 and the text is centred
// at -21, its middle. The size goes through finite() first, since width, box and bounds derive
// from it. bounds leave a sixth of the size as margin and reach as far below the point.
Layer tip(const fonts::Fonts& fonts, std::string_view text, double x, double y, double size) {
    const double s = finite(size);
    const double w = fonts.advance(text, false, s, 0).width + 0.8 * s;
    Layer layer;
    write(layer.svg,
          "<rect x='{}' y='{}' width='{}' height='{}' rx='{}' fill='{}' stroke='{}' stroke-width='{}'/>", -w / 2,
          -1.8 * s, w, 1.5 * s, s / 4, "#1f2228", "#30343c", s / 12);
    write(layer.svg, "<text x='0' y='{}' text-anchor='middle' font-size='{}' fill='{}'>{}</text>", -1.05 * s + 0.36 * s,
          s, "#d7dae0", svg::escape(text));
    layer.anchor = {finite(x), finite(y)};
    layer.bounds = {-w / 2 - s / 6, -1.8 * s - s / 6, w / 2 + s / 6, s / 6};
    return layer;
}

// ---- Control art ----------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> rocker_colours{"blue", "red", "black", "ivory"};

// Leaves room for shape and shadow around the centre. A knob's shadow of radius r + 1 is shifted
// by (3, 5) and reaches r + 4 right and r + 6 down, within r + 6 and r + 8. The wheel leaves the
// switch for the last line: 30 * 1.75 + 2 = 54.5 and 73 * 1.75 + 2 = 129.75.
Bounds control_bounds(const controls::Control& c) {
    switch (c.kind) {
    case controls::Kind::Knob: {
        const double r = c.flag == 1 ? 65 : 54;
        return {-(r + 3), -(r + 3), r + 6, r + 8};
    }
    case controls::Kind::Rotary: return {-62, -62, 63, 64};
    case controls::Kind::Rocker:
    case controls::Kind::Lever: return {-c.w / 2 - 4, -c.h / 2 - 4, c.w / 2 + 4, c.h / 2 + 4};
    case controls::Kind::Wheel: break;
    }
    return {-54.5, -129.75, 54.5, 129.75};
}

// Six stops, 0 to 5: a value of 0.5 gives 2.5 and goes to 3, as halves round away from zero.
int rotary_position(double value) { return static_cast<int>(round_half(unit(value) * 5)); }
// Three stops, changing at 0.25 and 0.75; toggle_body() draws 0 down, 1 in the middle and 2 up.
int lever_position(double value) { return static_cast<int>(round_half(unit(value) * 2)); }
double knob_angle(double value) { return unit(value) * 300 - 150; }

// The wheel's shown position: the pitch wheel adds the live offset, the
// modulation wheel shows the larger of value and live.
double wheel_position(const controls::Control& c, double value, double live) {
    // With value 0.5 the pitch wheel shows live itself; value 0.75 moves it 0.25 further. The sum
    // can leave 0..1, hence the outer unit().
    return c.flag == 1 ? unit(live + unit(value) - 0.5) : unit(std::max(unit(value), finite(live)));
}

// Gloss, cap and the two fixed glints over a knob of skirt radius r and cap c.
void cap(Sheet& sheet, double r, double c, double gloss_x) {
    // gloss_x serves as x and y, so the gloss lies on the diagonal. Callers pass -0.7071 * (r + c)
    // / 2, halfway between cap and skirt at the upper left: for r = 54 and c = 36 that is -31.8, a
    // distance of 45 from the centre.
    sheet.write("<ellipse cx='{}' cy='{}' rx='{}' ry='{}' transform='rotate(-45 {} {})' fill='url(#gloss)'/>", gloss_x,
                gloss_x, 0.75 * (r - c), 0.38 * (r - c), gloss_x, gloss_x);
    sheet.write("<circle r='{}' fill='url(#cap-flat)' stroke='{}' stroke-width='1.5'/>", c, metal_edge);
    sheet.write("<circle r='{}' fill='url(#cap-shade)'/>", c);
    const Polar a = polar(c, -40), b = polar(c, -20), d = polar(c, 140), e = polar(c, 160);
    sheet.write("<path d='M 0 0 L {} {} A {} {} 0 0 1 {} {} Z M 0 0 L {} {} A {} {} 0 0 1 {} {} Z' fill='{}' "
                "fill-opacity='0.16'/>",
                a.x, a.y, c, c, b.x, b.y, d.x, d.y, c, c, e.x, e.y, highlight);
}

// The skirt and its dot turn with the value, the dot being at the top for angle 0. Shadow, cap and
// glints stay outside the rotated group, so the light keeps its direction as the knob turns.
void knob(Sheet& sheet, const controls::Control& c, double value) {
    const bool large = c.flag == 1;
    const double r = large ? 65 : 54, cr = large ? 49 : 36, dot = large ? 54 : 40, dr = large ? 5 : 4;
    shadow_circle(sheet, 3, 5, r + 1);
    sheet.write("<g transform='rotate({})'>", Fixed2{knob_angle(value)});
    fluted(sheet, r);
    sheet.write("<circle cx='0' cy='{}' r='{}' fill='{}'/>", -dot, dr, print_colour);
    sheet.out += "</g>";
    cap(sheet, r, cr, -0.7071 * (r + cr) / 2);
}

// The pointer snaps to one of the six legend angles at which panel() prints its ticks, so it does
// not rest between two legends.
void rotary(Sheet& sheet, double value) {
    shadow_circle(sheet, 3, 5, 57);
    sheet.write("<g transform='rotate({})'>", legend_angle(rotary_position(value)));
    fluted(sheet, 56);
    sheet.write("<path d='M -17 12 L -17 -20 L -8 -46 Q 0 -52 8 -46 L 17 -20 L 17 12 Q 0 22 -17 12 Z' "
                "transform='scale(1.15)' fill='url(#skirt)' stroke='{}' stroke-opacity='0.6' stroke-width='1'/>",
                "#46423e");
    sheet.write("<line x1='0' y1='-28' x2='0' y2='-56' stroke='{}' stroke-width='5' stroke-linecap='round'/>",
                print_colour);
    sheet.out += "</g>";
    cap(sheet, 56, 26, -0.7071 * (56 + 26) / 2);
}

// For a wheel, c.w is its travel in degrees, not a width. Ridges and mark are placed as on a
// cylinder of radius 84 seen from the front, at height -84 * sin(angle), which packs them closer
// towards the ends. The side shading comes last so that it darkens ridges and mark too.
void wheel(Sheet& sheet, const controls::Control& c, double value, double live) {
    const double o = c.w * (wheel_position(c, value, live) - 0.5);
    sheet.write("<g transform='scale({})'>", 1.75);
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='7' fill='{}'/>", -30.0, -73.0, 60.0, 146.0, deep_black);
    sheet.write("<rect x='-24' y='{}' width='48' height='{}' rx='10' fill='url(#ivory)'/>", -67.0, 134.0);
    // std::fmod keeps the sign, so a negative remainder is lifted by 8: o = -3 gives 5. The
    // ridges, 8 degrees apart, then move with the wheel, and the limit of 64 drops those beyond
    // the face.
    double start = std::fmod(o, 8.0);
    if (start < 0) start += 8;
    for (double g = start - 64; g <= 64; g += 8) {
        const double y = -84 * std::sin(g * deg);
        if (std::abs(y) <= 64)
            sheet.write("<line x1='-22' y1='{}' x2='22' y2='{}' stroke='{}' stroke-width='2.4' stroke-opacity='{}'/>",
                        y, y, "#9b927a", Fixed2{std::cos(g * deg)});
    }
    const double v = c.style == 0 ? o : o - 7;
    const double y = -84 * std::sin(v * deg);
    // Past 90 degrees the sine falls again and would bring a mark from the back onto the face; the
    // angle limit rules that out.
    if (std::abs(v) < 60 && std::abs(y) < 64) {
        if (c.style == 0)
            sheet.write("<line x1='-22' y1='{}' x2='22' y2='{}' stroke='{}' stroke-width='4'/>", y, y, "#0c0b0b");
        else
            sheet.write("<circle cx='0' cy='{}' r='5' fill='{}'/>", y, "#0c0b0b");
    }
    sheet.write("<rect x='-24' y='{}' width='48' height='{}' rx='10' fill='url(#ivory-sides)'/>", -67.0, 134.0);
    sheet.out += "</g>";
}

// The rocker's angle on screen and its size before turning.
double rocker_angle(const controls::Control& c) { return c.flag == 1 ? -90 : c.flag == 2 ? 90 : 0; }
// c.w and c.h are the size on screen. A turned rocker swaps them, because paddle() draws it lying
// and the rotation is applied around that.
std::pair<double, double> unturned(const controls::Control& c) {
    return c.flag == 0 ? std::pair{c.w, c.h} : std::pair{c.h, c.w};
}

Sprite sprite(double w, double h, skin::Kind picture, double angle = 0) {
    Sprite s;
    s.w = w;
    s.h = h;
    s.angle = angle;
    s.part = {picture, 0};
    return s;
}

// The lit lens of a worn lamp.
std::string lit_lens(double deviation, double opacity, double halo, double core) {
    // The blurred halo lies under the gradient lens, and opacity dims both together.
    // overload_worn() passes 1.2 times the sizes of lamp_worn(): 13.125 * 1.2 = 15.75 and 12.5 *
    // 1.2 = 15.
    std::string out;
    write(out,
          "<defs><radialGradient id='lit' fx='0.4' fy='0.38'><stop offset='0' stop-color='#ffd0a0'/><stop "
          "offset='0.45' stop-color='#ff4a28'/><stop offset='1' stop-color='#c81408' stop-opacity='0.3'/>"
          "</radialGradient><filter id='halo' x='-1' y='-1' width='3' height='3'><feGaussianBlur "
          "stdDeviation='{}'/></filter></defs><g opacity='{}'><circle r='{}' fill='#ff3018' fill-opacity='0.55' "
          "filter='url(#halo)'/><circle r='{}' fill='url(#lit)'/></g>",
          deviation, opacity, halo, core);
    return out;
}

// Rounding to hundredths gives nearby levels identical markup and decides where the light starts:
// 0.046 becomes 0.05 and passes the callers' 0.05 test, 0.044 does not.
double overload_level(double level) { return round_half(unit(level) * 100) / 100; }

} // namespace

// Traces the outline with 144 points 2.5 degrees apart. cos(9a) makes nine flutes of 40 degrees:
// at a = 0 the radius is full, at 20 degrees it is 3.5 * 2 = 7 less. The path's attribute stays
// open until the last write, so nothing else may be appended in between.
void fluted(Sheet& sheet, double radius) {
    sheet.out += "<path d='";
    for (int k = 0; k < 144; ++k) {
        const double a = k * 2.5 * deg;
        const double b = radius - 3.5 * (1 - std::cos(9 * a));
        sheet.write("{} {} {} ", k == 0 ? "M" : "L", Fixed2{b * std::sin(a)}, Fixed2{-b * std::cos(a)});
    }
    sheet.write("Z' fill='url(#skirt)' stroke='{}' stroke-opacity='0.6' stroke-width='1.2'/>", "#46423e");
}

// Drawn with the left half raised and the right half pressed, which is the on state; off mirrors
// the pair. The left half starts 3 above the body's top and the right 3 below it. A colour outside
// the table is clamped, and its name goes into gradient ids such as rk-blue-p, which the document
// has to define.
void paddle(Sheet& sheet, int colour, bool on, double w, double h) {
    const std::string_view name = rocker_colours[static_cast<std::size_t>(std::clamp(colour, 0, 3))];
    const double k = std::min(0.2 * h, 8.0);
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='3' fill='{}'/>", -w / 2 - 1.5, -h / 2 - 1.5, w + 3,
                h + 3, deep_black);
    sheet.out += on ? "<g>" : "<g transform='scale(-1 1)'>";
    sheet.write("<rect x='0' y='{}' width='{}' height='{}' rx='3' fill='url(#rk-{}-p)'/>", -h / 2 + 3, w / 2, h - 3,
                name);
    sheet.write("<path d='M 2 {} H {} Q {} {} {} {} V {} Q {} {} {} {} H 2 Z' fill='url(#rk-{}-r)'/>", -h / 2 - 3,
                -w / 2 + k, -w / 2, -h / 2 - 3, -w / 2, -h / 2 - 3 + k, h / 2 - k, -w / 2, h / 2, -w / 2 + k, h / 2,
                name);
    sheet.out += "</g>";
}

// Position 1 shows the lever end on as a single circle, 2 draws it upwards and other values
// downwards.
void toggle_body(Sheet& sheet, int position) {
    std::string corners;
    for (int i = 0; i < 6; ++i) {
        const double a = (30.0 + 60.0 * i) * deg;
        if (i > 0) corners += ' ';
        write(corners, "{},{}", 17 * std::cos(a), 17 * std::sin(a));
    }
    sheet.write("<polygon points='{}' fill='#b8b8b2' stroke='#5e5e5a' stroke-width='1.2'/><circle r='11' "
                "fill='#d6d6d0' stroke='#7a7a75'/><circle r='7.5' fill='#8c8c87'/>",
                corners);
    if (position == 1) {
        sheet.out += "<circle cy='1.5' r='5.5' fill='#f0f0ea' stroke='#8a8a85'/>";
    } else {
        const double d = position == 2 ? -1 : 1;
        sheet.write("<line x1='0' y1='0' x2='0' y2='{}' stroke='#e2e2dc' stroke-width='6' stroke-linecap='round'/>"
                    "<circle cy='{}' r='5' fill='#f2f2ec' stroke='#8a8a85'/>",
                    28 * d, 31 * d);
    }
}

// Returns a light for the upper left of the ring, one for the lower right, and a weak gradient
// over the cap circle. ring holds circles of radius r - 1 and c in one path, and the even-odd rule
// leaves the inner one empty. Each circle takes two arcs, since an SVG arc whose ends coincide
// draws nothing.
std::vector<Overlay> round_lights(double r, double c) {
    std::string ring;
    for (const double radius : {r - 1, c})
        write(ring, "M {} 0 A {} {} 0 0 1 {} 0 A {} {} 0 0 1 {} 0 Z ", radius, radius, radius, -radius, radius,
              radius, radius);
    if (!ring.empty()) ring.pop_back();
    std::vector<Overlay> out(3);
    write(out[0].svg,
          "<defs><linearGradient id='near' x1='0' y1='0' x2='1' y2='1'><stop offset='0.15' stop-color='{}'/><stop "
          "offset='0.5' stop-color='{}' stop-opacity='0'/></linearGradient></defs><path d='{}' fill-rule='evenodd' "
          "fill='url(#near)'/>",
          "#737373", "#737373", ring);
    out[0].blend = 1;
    write(out[1].svg,
          "<defs><linearGradient id='far' x1='0' y1='0' x2='1' y2='1'><stop offset='0.5' stop-color='{}' "
          "stop-opacity='0'/><stop offset='0.85' stop-color='{}'/></linearGradient></defs><path d='{}' "
          "fill-rule='evenodd' fill='url(#far)'/>",
          "#595959", "#595959", ring);
    out[1].blend = 2;
    write(out[2].svg,
          "<defs><linearGradient id='cap' x1='0' y1='0' x2='1' y2='1'><stop offset='0.15' stop-color='#fff' "
          "stop-opacity='0.12'/><stop offset='0.5' stop-color='#fff' stop-opacity='0'/><stop offset='0.55' "
          "stop-color='#000' stop-opacity='0'/><stop offset='0.85' stop-color='#000' stop-opacity='0.1'/>"
          "</linearGradient></defs><circle r='{}' fill='url(#cap)'/>",
          c);
    out[2].blend = 0;
    return out;
}

// Draws around the control's own centre and lets anchor carry the place. A rocker counts as on
// from 0.5, and live matters just to wheels.
Layer control(const controls::Control& c, double value, double live) {
    Layer layer;
    Sheet sheet;
    switch (c.kind) {
    case controls::Kind::Knob: knob(sheet, c, value); break;
    case controls::Kind::Rotary: rotary(sheet, value); break;
    case controls::Kind::Rocker: {
        sheet.write("<g transform='{}'>", c.flag == 1 ? "rotate(-90)" : c.flag == 2 ? "rotate(90)" : "");
        const auto [w, h] = unturned(c);
        paddle(sheet, c.style, unit(value) >= 0.5, w, h);
        sheet.out += "</g>";
        break;
    }
    case controls::Kind::Lever:
        if (c.style & 1) {
            // The matrix swaps x and y, so down becomes right and up becomes left. Position 2 is
            // passed on as 0, drawn down and thereby shown to the right.
            sheet.out += "<g transform='matrix(0 1 1 0 0 0)'>";
            toggle_body(sheet, 2 - lever_position(value));
            sheet.out += "</g>";
        } else {
            toggle_body(sheet, lever_position(value));
        }
        break;
    case controls::Kind::Wheel: wheel(sheet, c, value, live); break;
    }
    layer.svg = std::move(sheet.out);
    const auto [x, y] = c.centre();
    layer.anchor = {x, y};
    layer.bounds = control_bounds(c);
    return layer;
}

// Starts from the same anchor and bounds as control(), but most bodies come from sprites, with svg
// left for a rocker's cast shadow and the wheel's slot. Round caps keep a fixed 45 degrees while
// the sprite beneath them turns.
Layer control_worn(const controls::Control& c, double value, double live) {
    Layer layer;
    const auto [x, y] = c.centre();
    layer.anchor = {x, y};
    layer.bounds = control_bounds(c);
    switch (c.kind) {
    case controls::Kind::Knob: {
        const bool large = c.flag == 1;
        const double r = large ? 65 : 54;
        // The sprite is slightly larger than the skirt: 108 / 0.978 = 110.4. The cap radius for
        // the lights follows from it, 0.578 * 110.4 / 2 = 31.9.
        const double d = 2 * r / (large ? 0.989 : 0.978);
        layer.sprites.push_back(sprite(d, d, large ? kind::large_knob : kind::fluted_knob, knob_angle(value)));
        layer.sprites.push_back(sprite(d, d, large ? kind::large_cap : kind::fluted_cap, 45));
        layer.overlays = round_lights(r, (large ? 0.653 : 0.578) * d / 2);
        break;
    }
    case controls::Kind::Rotary: {
        // This is 128.2, and the inner radius 27.564 handed to round_lights() is 0.43 of its half,
        // so it has to change along with d.
        const double d = 100 / 0.78;
        layer.sprites.push_back(sprite(d, d, kind::pointer_knob, legend_angle(rotary_position(value))));
        layer.sprites.push_back(sprite(d, d, kind::pointer_cap, 45));
        layer.overlays = round_lights(50, 27.564102564102562);
        break;
    }
    case controls::Kind::Rocker: {
        const bool on = unit(value) >= 0.5;
        const double angle = rocker_angle(c);
        const auto [w, h] = unturned(c);
        Sprite cap_sprite = sprite(w + 4, h + 4, c.style == 0 ? kind::blue_rocker : kind::cream_rocker, angle);
        cap_sprite.flip_x = on;
        layer.sprites.push_back(cap_sprite);
        const double s = on ? -1 : 1;
        // (e, f) points from the centre to the raised end on screen. g grows as that end faces the
        // lower right, away from the light: an unturned rocker that is off has e = 1 and g = 4 + 6
        // * 0.707 = 8.24; switched on, e = -1 and g stays 4.
        const double e = s * std::cos(angle * deg), f = s * std::sin(angle * deg);
        const double g = 4 + 6 * std::max((e + f) / std::numbers::sqrt2, 0.0);
        write(layer.svg,
              "<defs><filter id='cast' x='-0.5' y='-0.5' width='2' height='2'><feGaussianBlur stdDeviation='3'/>"
              "</filter></defs><g filter='url(#cast)' fill='#000'><rect x='{}' y='{}' width='{}' height='{}' "
              "rx='4' transform='translate(4 6) rotate({})' fill-opacity='0.45'/><circle cx='{}' cy='{}' r='{}' "
              "fill-opacity='0.35'/></g>",
              -w / 2, -h / 2, w, h, angle, e * w / 2 + 3 + std::abs(e) * g * 0.6,
              f * w / 2 + 5 + std::abs(f) * g * 0.6, 0.42 * h);
        layer.rocker = RockerShade{w, h, angle, on};
        layer.bounds = {layer.bounds.x0 - 16, layer.bounds.y0 - 16, layer.bounds.x1 + 16, layer.bounds.y1 + 16};
        // The raised end's shadow circle, blurred by three deviations, stays
        // inside the layer instead of being cut straight at its edge.
        const double cx = e * w / 2 + 3 + std::abs(e) * g * 0.6, cy = f * w / 2 + 5 + std::abs(f) * g * 0.6;
        // The 9 is three times the stdDeviation of 3. cx and cy repeat the circle's centre from
        // the markup above and must follow it.
        const double reach = 0.42 * h + 9;
        layer.bounds = {std::min(layer.bounds.x0, std::floor(cx - reach)), std::min(layer.bounds.y0, std::floor(cy - reach)),
                        std::max(layer.bounds.x1, std::ceil(cx + reach)), std::max(layer.bounds.y1, std::ceil(cy + reach))};
        break;
    }
    case controls::Kind::Lever: {
        const bool horizontal = c.style & 1;
        const int p = lever_position(value);
        static constexpr std::array<skin::Kind, 3> down_to_up{kind::toggle_down, kind::toggle_middle,
                                                                kind::toggle_up};
        // A horizontal lever takes the picture for 2 - p, as in control(), with width and height
        // exchanged for the quarter turn. flip_y supplies the mirroring that a swap of x and y
        // contains and a turn alone does not.
        Sprite s = horizontal ? sprite(c.h, c.w, down_to_up[static_cast<std::size_t>(2 - p)], 90)
                              : sprite(c.w, c.h, down_to_up[static_cast<std::size_t>(p)]);
        s.flip_y = horizontal;
        layer.sprites.push_back(s);
        break;
    }
    case controls::Kind::Wheel:
        write(layer.svg, "<g transform='scale({})'><rect x='{}' y='{}' width='{}' height='{}' rx='7' fill='{}'/></g>",
              1.75, -30.0, -73.0, 60.0, 146.0, deep_black);
        // The face is passed on as data: its turn in degrees, the same o as in wheel(), and the
        // style.
        layer.wheel = WheelShade{c.w * (wheel_position(c, value, live) - 0.5), c.style};
        break;
    }
    return layer;
}

// The paddle lies 119 by 43 and is turned by -90 degrees, which brings its left end to the bottom:
// when on, the lower end is the raised one.
Layer power(bool on) {
    Layer layer;
    Sheet sheet;
    sheet.out += "<g transform='rotate(-90)'>";
    paddle(sheet, 2, on, 119, 43);
    sheet.out += "</g>";
    layer.svg = std::move(sheet.out);
    layer.anchor = {3023, 710};
    layer.bounds = {-26, -64, 26, 64};
    return layer;
}

Layer power_worn(bool on) {
    Layer layer;
    Sprite s = sprite(46, 124, kind::wheel_face);
    s.flip_y = on;
    layer.sprites.push_back(s);
    // The ribbed face is nearly the same flipped, so the rocker's tilt is
    // drawn over it, as the clean look's paddle shows it: the end pressed in
    // lies in shade, the raised end catches the light (the lower end when on).
    const double sign = on ? 1.0 : -1.0;
    // When on, shade covers -62 to 0 and light 32 to 58; when off, shade covers 0 to 62 and light
    // -58 to -32. sign moves the gradient's ends along with the lit rectangle, as they are given
    // in user space.
    write(layer.top,
          "<defs><linearGradient id='pw-lit' x1='0' y1='{}' x2='0' y2='{}' gradientUnits='userSpaceOnUse'>"
          "<stop offset='0' stop-color='#f7f2e6' stop-opacity='0'/><stop offset='0.75' stop-color='#f7f2e6' "
          "stop-opacity='0.34'/><stop offset='1' stop-color='#f7f2e6' stop-opacity='0.08'/></linearGradient>"
          "</defs><rect x='-23' y='{}' width='46' height='62' fill='#000' fill-opacity='0.5'/>"
          "<rect x='-23' y='{}' width='46' height='26' fill='url(#pw-lit)'/>"
          "<rect x='-23' y='{}' width='46' height='3' fill='#000' fill-opacity='0.6'/>",
          sign * 32, sign * 58, on ? -62.0 : 0.0, on ? 32.0 : -58.0, -1.5);
    layer.anchor = {3023, 710};
    layer.bounds = {-22, -64, 26, 64};
    return layer;
}

Layer lamp(bool on) {
    Layer layer;
    Sheet sheet;
    shadow_circle(sheet, 3, 4, 19);
    sheet.write("<circle r='18' fill='url(#cap)' stroke='{}' stroke-width='1.5'/>", metal_edge);
    sheet.write("<circle r='13' fill='{}'/>", on ? "#ec2b1c" : "#4c1914");
    sheet.write("<circle cx='-4' cy='-4' r='3.2' fill='{}'/>", highlight);
    layer.svg = std::move(sheet.out);
    layer.anchor = {3023, 556};
    layer.bounds = {-20, -20, 23, 24};
    return layer;
}

// Unlit, the jewel sprite stands alone; on adds the lens over it. The halo's radius plus three
// deviations, 13.125 + 3 * 5.625 = 30, is just what bounds allow.
Layer lamp_worn(bool on) {
    Layer layer;
    layer.sprites.push_back(sprite(40, 40, kind::red_jewel));
    if (on) layer.top = lit_lens(5.625, 1, 13.125, 12.5);
    layer.anchor = {3023, 556};
    layer.bounds = {-30, -30, 30, 30};
    return layer;
}

// Below 0.05 after rounding the jewel stays dark; from there a red disc with a glow covers it at
// an opacity of lit. Anchor and bounds equal those of overload_worn(), so both looks fill the same
// area.
Layer overload(double level) {
    const double lit = overload_level(level);
    Layer layer;
    Sheet sheet;
    shadow_circle(sheet, 3, 4, 23);
    sheet.write("<circle r='22' fill='url(#cap)' stroke='{}' stroke-width='1.5'/>", metal_edge);
    sheet.out += "<circle r='15' fill='url(#jewel)'/>";
    if (lit >= 0.05) {
        sheet.write("<filter id='lit' x='-1' y='-1' width='3' height='3'><feDropShadow dx='0' dy='0' "
                    "stdDeviation='3' flood-color='{}'/></filter>",
                    "#ec2b1c");
        sheet.write("<circle r='15' fill='{}' fill-opacity='{}' filter='url(#lit)'/>", "#ec2b1c", lit);
    }
    sheet.write("<circle cx='-5' cy='-5.5' r='2.8' fill='{}' fill-opacity='0.75'/>", highlight);
    layer.svg = std::move(sheet.out);
    layer.anchor = {1764, 404};
    layer.bounds = {-34, -34, 34, 34};
    return layer;
}

Layer overload_worn(double level) {
    const double lit = overload_level(level);
    Layer layer;
    layer.sprites.push_back(sprite(48, 48, kind::dark_jewel));
    if (lit >= 0.05) layer.top = lit_lens(6.75, lit, 15.75, 15);
    layer.anchor = {1764, 404};
    layer.bounds = {-34, -34, 34, 34};
    return layer;
}

} // namespace zt41_panel::art
