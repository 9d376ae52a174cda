/*
 * Works out the size and place of pop-up menus, boxed notes and hover tips, and writes menus,
 * notes and the dashed ring as SVG layers. Measuring and drawing share their proportions:
 * Menu::extent sizes the box from font advances, placed shrinks and moves it by that size, menu
 * draws it, and hit divides the same box into the same rows, so a factor changed in one has to
 * change in the others. Layers are drawn around their own origin and carry the panel position in
 * the anchor. Nothing is kept between calls.
 */
#include "zt41_panel/learn.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "zt41_panel/svg.hpp"

namespace zt41_panel::learn {

namespace {

constexpr std::string_view body_colour = "#1f2228", border = "#4a4640", title_band = "#14161a",
                           highlight_bar = "#3a3022", accent = "#f0a030", dim = "#8a909c", item_colour = "#ebe6d8";

constexpr std::array<std::string_view, 4> tone_colours{"#ebe6d8", "#f0a030", "#8a909c", "#e5b94d"};

// A value beyond the table takes the first colour instead of reading past the end. The table is
// indexed by the enum's numbers, so the two have to keep the same order.
std::string_view colour_of(Tone tone) {
    const auto i = static_cast<std::size_t>(tone);
    return i < tone_colours.size() ? tone_colours[i] : tone_colours[0];
}

bool contains(const std::vector<std::size_t>& list, std::size_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

// Whether any heading comes before item i (items under a heading are indented).
bool under_heading(const Menu& m, std::size_t i) {
    return std::any_of(m.headings.begin(), m.headings.end(), [i](std::size_t h) { return h < i; });
}

} // namespace

// Title and headings are measured bold, at the sizes and letter spacing menu draws them with, and
// an item under a heading counts s more for its indent. The added 1.6 s is a margin of 0.8 s on
// each side. With s = 20 and three items the height is 8 + 40 * 4 = 168.
Extent Menu::extent(const fonts::Fonts& fonts) const {
    const double s = art::finite(size);
    double widest = fonts.advance(title, true, 0.82 * s, 0.14 * s).width;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const double w = contains(headings, i) ? fonts.advance(items[i].first, true, 0.72 * s, 0.12 * s).width
                                               : fonts.advance(items[i].first, false, s, 0).width +
                                                     (under_heading(*this, i) ? s : 0.0);
        widest = std::max(widest, w);
    }
    return {widest + 1.6 * s, 0.4 * s + 2 * s * static_cast<double>(items.size() + 1)};
}

Menu Menu::placed(const fonts::Fonts& fonts, Rect rect, double px, double py) const {
    Menu out = *this;
    Extent e = out.extent(fonts);
    // The tighter direction sets the factor: a box of 400 by 300 in a rectangle of 200 by 240
    // gives min(0.5, 0.8) = 0.5, so size 20 becomes 10. The extent is then measured again because
    // the limits below need the new one.
    const double f = std::min((rect.x1 - rect.x0) / e.width, (rect.y1 - rect.y0) / e.height);
    if (f < 1) {
        out.size = art::finite(out.size * f);
        e = out.extent(fonts);
    }
    // The left edge is applied last, so x0 wins when the menu is wider than the rectangle. The
    // other order would push its start out on the left.
    out.x = std::max(std::min(art::finite(px), rect.x1 - e.width), rect.x0);
    out.y = std::max(std::min(art::finite(py), rect.y1 - e.height), rect.y0);
    return out;
}

MenuHit Menu::hit(const fonts::Fonts& fonts, double px, double py) const {
    const Extent e = extent(fonts);
    // Negating the whole test makes a NaN coordinate count as outside. A size of 0 gives a height
    // of 0 and also returns here, before the division by size.
    if (!(x <= px && px < x + e.width && y <= py && py < y + e.height)) return {MenuHit::Kind::Outside};
    // Row 0 is the title and row k is item k - 1: at size 20 and y = 100, py = 150 gives floor(50
    // / 40) = 1, item 0. The title and the 0.4 s strip under the last row are Inside. Headings and
    // disabled items are returned as Item too, so telling them apart is left to the caller.
    const double row = std::floor((py - y) / (2 * size));
    if (row >= 1 && row - 1 < static_cast<double>(items.size()))
        return {MenuHit::Kind::Item, static_cast<std::size_t>(row - 1)};
    return {MenuHit::Kind::Inside};
}

// Lines are 1.5 t apart with 0.8 t over: two lines at t = 20 make 20 * 3.8 = 76.
Extent Note::extent(const fonts::Fonts& fonts) const {
    const double t = art::finite(size);
    double widest = 0;
    for (const auto& [text, tone] : lines) widest = std::max(widest, fonts.advance(text, false, t, 0).width);
    return {1.6 * t + widest, t * (1.5 * static_cast<double>(lines.size()) + 0.8)};
}

controls::Point tip_inside(const fonts::Fonts& fonts, std::string_view text, double x, double y, double size) {
    // The box of `art::tip`: W + 0.8 s wide, from 1.8 s above the point.
    const double s = art::finite(size);
    const double w = fonts.advance(text, false, s, 0).width + 0.8 * s;
    // std::clamp needs its limits in order, hence the upper one never goes below 0. A tip 200 wide
    // at x = 50 would start at -50; it starts at 0 instead, and the returned x is 100.
    const double left = std::clamp(art::finite(x) - w / 2, 0.0, std::max(3108 - w, 0.0));
    return {left + w / 2, std::max(art::finite(y), 1.8 * s)};
}

controls::Point above(const controls::Control& c) {
    // The rise is taken from the control's centre and subtracted, as y grows downwards. Rockers
    // and levers go by their own height: h = 60 rises 34.
    double rise = 0;
    switch (c.kind) {
    case controls::Kind::Knob: rise = c.flag == 1 ? 68 : 57; break;
    case controls::Kind::Rotary: rise = 62; break;
    case controls::Kind::Rocker:
    case controls::Kind::Lever: rise = c.h / 2 + 4; break;
    case controls::Kind::Wheel: rise = 129.75; break;
    }
    const controls::Point p = c.centre();
    return {p.x, p.y - rise};
}

// The rectangle is written as given, and x and y go only into the anchor. Half of the stroke, 3
// units, lies outside the rectangle, so the bounds reach 5 beyond it.
art::Layer ring_around(Rect r, double x, double y) {
    art::Layer layer;
    art::write(layer.svg,
               "<rect x='{}' y='{}' width='{}' height='{}' rx='14' fill='none' stroke='{}' stroke-width='6' "
               "stroke-dasharray='18 10'/>",
               r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, accent);
    layer.anchor = {art::finite(x), art::finite(y)};
    layer.bounds = {r.x0 - 5, r.y0 - 5, r.x1 + 5, r.y1 + 5};
    return layer;
}

art::Layer menu(const fonts::Fonts& fonts, const Menu& m) {
    const double s = art::finite(m.size);
    const auto [w, h] = m.extent(fonts);
    const double r = 0.3 * s;
    art::Sheet sheet;
    // Used twice: filled for the body, then without fill once the title band has painted over the
    // inner half of the border.
    const auto outline = [&](std::string_view fill) {
        sheet.write("<rect x='0' y='0' width='{}' height='{}' rx='{}' fill='{}' stroke='{}' stroke-width='{}'/>", w, h,
                    r, fill, border, s / 10);
    };
    outline(body_colour);
    // Only the upper corners are rounded, with the outline's radius; the lower edge is straight at
    // 2 s, where the item rows begin.
    sheet.write("<path d='M 0 {} A {} {} 0 0 1 {} 0 H {} A {} {} 0 0 1 {} {} V {} H 0 Z' fill='{}'/>", r, r, r, r,
                w - r, r, r, w, r, 2 * s, title_band);
    sheet.write("<line x1='0' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='{}'/>", 2 * s, w, 2 * s, border,
                s / 10);
    outline("none");
    // Baselines lie 0.36 of the font size below the middle of the row. Headings and items follow
    // the same rule, 1.36 s being s + 0.36 s.
    sheet.write("<text x='{}' y='{}' font-size='{}' font-weight='700' letter-spacing='{}' fill='{}'>{}</text>", 0.8 * s,
                s + 0.36 * 0.82 * s, 0.82 * s, 0.14 * s, accent, svg::escape(m.title));
    for (std::size_t i = 0; i < m.items.size(); ++i) {
        const double top = 2 * s * static_cast<double>(i + 1);
        const auto& [text, enabled] = m.items[i];
        if (contains(m.headings, i)) {
            // The first row needs no separator, as the line under the title already lies at its
            // top.
            if (i > 0)
                sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='{}'/>", 0.4 * s, top,
                            w - 0.4 * s, top, border, s / 12);
            sheet.write("<text x='{}' y='{}' font-size='{}' font-weight='700' letter-spacing='{}' fill='{}'>{}</text>",
                        0.8 * s, top + s + 0.36 * 0.72 * s, 0.72 * s, 0.12 * s, dim, svg::escape(text));
            continue;
        }
        const double tx = under_heading(m, i) ? 1.8 * s : 0.8 * s;
        const bool checked = contains(m.checked, i);
        if (checked) sheet.write("<circle cx='{}' cy='{}' r='{}' fill='{}'/>", tx - 0.55 * s, top + s, 0.16 * s, accent);
        if (m.hovered == i && enabled)
            sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='{}' fill='{}'/>", 0.2 * s, top, w - 0.4 * s,
                        2 * s, 0.2 * s, highlight_bar);
        sheet.write("<text x='{}' y='{}' font-size='{}' fill='{}'>{}</text>", tx, top + 1.36 * s, s,
                    checked || enabled ? item_colour : dim, svg::escape(text));
    }
    art::Layer layer;
    layer.svg = std::move(sheet.out);
    layer.anchor = {art::finite(m.x), art::finite(m.y)};
    layer.bounds = {-s / 5, -s / 5, w + s / 5, h + s / 5};
    return layer;
}

art::Layer note(const fonts::Fonts& fonts, const Note& n) {
    const double t = art::finite(n.size);
    const auto [bw, bh] = n.extent(fonts);
    art::Layer layer;
    art::write(layer.svg, "<rect x='{}' y='0' width='{}' height='{}' rx='{}' fill='{}' stroke='{}' stroke-width='{}'/>",
               -bw / 2, bw, bh, 0.3 * t, body_colour, accent, 0.125 * t);
    for (std::size_t i = 0; i < n.lines.size(); ++i)
        art::write(layer.svg, "<text x='0' y='{}' text-anchor='middle' font-size='{}' fill='{}'>{}</text>",
                   t * (1.5 * static_cast<double>(i) + 1.5), t, colour_of(n.lines[i].second),
                   svg::escape(n.lines[i].first));
    const double left = std::clamp(art::finite(n.x) - bw / 2, 0.0, std::max(3108 - bw, 0.0));
    // The box is drawn centred on x = 0 with its top at 0, so the anchor is the middle of its top
    // edge. With t = 20, a height of 76 and y = 300 that is 300 - 8 - 76 = 216. Near the top of
    // the panel it stops at 0, and the note may then cover its point.
    layer.anchor = {left + bw / 2, std::max(art::finite(n.y) - 0.4 * t - bh, 0.0)};
    layer.bounds = {-bw / 2 - t / 4, -t / 4, bw / 2 + t / 4, bh + t / 4};
    return layer;
}

} // namespace zt41_panel::learn
