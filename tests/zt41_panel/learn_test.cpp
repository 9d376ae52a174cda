// Pop-up menus and notes: measuring, placing, hit testing and drawing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/learn.hpp"

namespace {

namespace learn = zt41_panel::learn;
using Kind = learn::MenuHit::Kind;

const zt41_panel::fonts::Fonts& fonts() {
    static const zt41_panel::fonts::Fonts f;
    return f;
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

learn::Menu sample() {
    learn::Menu m;
    m.x = 100;
    m.y = 50;
    m.size = 20;
    m.title = "MIDI LEARN";
    m.items = {{"CHANNEL", true}, {"Learn", true}, {"Forget", false}, {"Lock", false}};
    m.headings = {0};
    m.checked = {3};
    return m;
}

TEST(LearnMenu, ExtentAndHits) {
    learn::Menu empty;
    empty.x = 10;
    empty.y = 20;
    empty.size = 10;
    empty.title = "SIZE";
    const double title = fonts().advance("SIZE", true, 8.2, 1.4).width;
    EXPECT_EQ(empty.extent(fonts()), (learn::Extent{title + 16, 24}));

    const learn::Menu m = sample();
    const auto [w, h] = m.extent(fonts());
    EXPECT_DOUBLE_EQ(h, 8 + 40 * 5);
    struct Case {
        const learn::Menu* menu;
        double px, py;
        learn::MenuHit hit;
    };
    const Case cases[] = {
        {&empty, 10, 20, {Kind::Inside}},                     // top-left corner is on it
        {&empty, 10 + title + 15.99, 43.99, {Kind::Inside}}, // no items: all inside
        {&empty, 10 + title + 16, 30, {Kind::Outside}},      // right edge
        {&empty, 15, 44, {Kind::Outside}},                    // bottom edge
        {&m, 100, 50, {Kind::Inside}},                        // the title row
        {&m, 150, 90, {Kind::Item, 0}},
        {&m, 150, 129.99, {Kind::Item, 0}},
        {&m, 150, 130, {Kind::Item, 1}},
        {&m, 150, 249.99, {Kind::Item, 3}},
        {&m, 150, 250, {Kind::Inside}}, // bottom padding, not the last item
        {&m, 99.99, 60, {Kind::Outside}},
        {&m, 100 + w, 60, {Kind::Outside}},
        {&m, 150, 50 + h, {Kind::Outside}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.menu->hit(fonts(), c.px, c.py), c.hit) << c.px << " " << c.py;
}

TEST(LearnMenu, PlacedShrinksAndStaysInside) {
    const learn::Menu m = sample();
    const auto [w, h] = m.extent(fonts());
    // As wide as the menu, half its height: the size halves and the menu fills the height.
    const learn::Menu half = m.placed(fonts(), {0, 100, w, 100 + h / 2}, 500, 500);
    EXPECT_DOUBLE_EQ(half.size, 10);
    EXPECT_DOUBLE_EQ(half.y, 100);
    EXPECT_NEAR(half.extent(fonts()).height, h / 2, 1e-9);
    EXPECT_LE(half.x + half.extent(fonts()).width, w + 1e-9);
    // Fits: moved to the point, then kept inside on the right and bottom.
    const learn::Menu moved = m.placed(fonts(), {0, 0, 3108, 1775}, 3100, 10);
    EXPECT_EQ(moved.size, 20);
    EXPECT_DOUBLE_EQ(moved.x, 3108 - w);
    EXPECT_EQ(moved.y, 10);
}

TEST(LearnMenu, DrawsHeadingsChecksAndHover) {
    learn::Menu m = sample();
    m.x = m.y = 0;
    m.hovered = 2; // disabled: no bar
    const std::string disabled = learn::menu(fonts(), m).svg;
    EXPECT_FALSE(has(disabled, "fill='#3a3022'"));
    EXPECT_TRUE(has(disabled, "<text x='36' y='147.2' font-size='20' fill='#8a909c'>Forget</text>"));
    // Disabled but checked: the dot and light text.
    EXPECT_TRUE(has(disabled, "<circle cx='25' cy='180' r='3.2' fill='#f0a030'/>"));
    EXPECT_TRUE(has(disabled, "<text x='36' y='187.2' font-size='20' fill='#ebe6d8'>Lock</text>"));
    // A heading as the first item has no separator above it.
    EXPECT_FALSE(has(disabled, "<line x1='8' y1='40'"));
    EXPECT_TRUE(has(disabled, "letter-spacing='2.4' fill='#8a909c'>CHANNEL</text>"));
    m.hovered = 1;
    EXPECT_TRUE(has(learn::menu(fonts(), m).svg, "<rect x='4' y='80' width='"));
    const auto layer = learn::menu(fonts(), m);
    EXPECT_EQ(layer.bounds.x0, -4);
    EXPECT_EQ(layer.bounds.y1, 208 + 4);
}

TEST(LearnNote, StaysOnThePanel) {
    learn::Note n;
    n.size = 20;
    n.lines = {{"Learned CC 74", learn::Tone::Accent}, {"for CUTOFF", learn::Tone::Plain}};
    const auto [bw, bh] = n.extent(fonts());
    EXPECT_DOUBLE_EQ(bh, 20 * 3.8);
    EXPECT_DOUBLE_EQ(bw, 32 + fonts().advance("Learned CC 74", false, 20, 0).width);
    struct Case {
        double x, y, ax, ay;
    };
    const Case cases[] = {
        {1000, 500, 1000, 500 - 8 - bh},   // box ends 0.4 t above the point
        {3100, 500, 3108 - bw / 2, 500 - 8 - bh}, // moved left to end at 3108
        {5, 500, bw / 2, 500 - 8 - bh},
        {1000, 20, 1000, 0},               // never above the panel's top
    };
    for (const Case& c : cases) {
        n.x = c.x;
        n.y = c.y;
        const auto layer = learn::note(fonts(), n);
        EXPECT_DOUBLE_EQ(layer.anchor.x, c.ax) << c.x;
        EXPECT_DOUBLE_EQ(layer.anchor.y, c.ay) << c.y;
    }
    const auto layer = learn::note(fonts(), n);
    EXPECT_TRUE(has(layer.svg, "<text x='0' y='30' text-anchor='middle' font-size='20' fill='#f0a030'>Learned CC 74"));
    EXPECT_TRUE(has(layer.svg, "<text x='0' y='60' text-anchor='middle' font-size='20' fill='#ebe6d8'>for CUTOFF"));
}

// A layer's SVG drawn at `scale` pixels per unit over its bounds.
canvas::Picture drawn(const zt41_panel::art::Layer& layer, const std::string& svg, double scale) {
    const auto& b = layer.bounds;
    const int w = static_cast<int>(std::ceil((b.x1 - b.x0) * scale)), h = static_cast<int>(std::ceil((b.y1 - b.y0) * scale));
    canvas::Picture p = *canvas::Picture::make(w, h);
    const std::string doc = zt41_panel::art::document({b.x0, b.y0, w / scale, h / scale}, w, h, svg);
    auto parsed = canvas::svg::Document::parse(doc, fonts().database(), zt41_panel::fonts::family);
    EXPECT_TRUE(parsed.has_value());
    if (parsed) parsed->render(p);
    p.flush();
    return p;
}

// The fewest pixels between an inked pixel of `a` and one of `b` (same frame,
// any ink counts), looked for up to `most`.
int nearest(const canvas::Picture& a, const canvas::Picture& b, int most) {
    const auto inked = [](const canvas::Picture& p, int x, int y) {
        return x >= 0 && y >= 0 && x < p.width() && y < p.height() && canvas::alpha_of(p.pixel(x, y)) > 0;
    };
    int best = most + 1;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (!inked(a, x, y)) continue;
            for (int dy = -most; dy <= most; ++dy)
                for (int dx = -most; dx <= most; ++dx)
                    if (inked(b, x + dx, y + dy)) best = std::min(best, std::max(std::abs(dx), std::abs(dy)));
        }
    return best;
}

// How close a layer's text comes to its frame: the first <rect> outlined
// (its fill taken away) against every <text> of the layer.
int clearance(const zt41_panel::art::Layer& layer, double scale) {
    const std::string& svg = layer.svg;
    std::string frame = svg.substr(0, svg.find("/>") + 2);
    frame.replace(frame.find("fill='#1f2228'"), 14, "fill='none'");
    std::string texts;
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1))
        texts += svg.substr(at, svg.find("</text>", at) + 7 - at);
    return nearest(drawn(layer, texts, scale), drawn(layer, frame, scale), 30);
}

// The lines of a note keep as clear of its frame as a menu's texts keep of
// the menu's, at any window size and both lettering sizes: the widest line
// at the sides, the first and last (with its parentheses) at the top and
// bottom. The MIDI-learn note's rule and the ULTRA note's longest lines came
// within 4-5 pixels of the frame where a menu keeps 7.
TEST(LearnNote, TextKeepsAMenusClearanceOfTheFrame) {
    learn::Note n;
    n.x = 1500;
    n.y = 600;
    n.lines = {{"ULTRA \u00b7 NO COMPROMISES", learn::Tone::Accent},
               {"CAN BE PLAYED LIVE. WITH MULTIPLE VOICES OR TOO SMALL OF A BUFFER,", learn::Tone::Plain},
               {"NOT LEARNED: CC 0 AND 32 (BANK), 1 (MODULATION WHEEL), 6, 38 AND 96-101 (DATA ENTRY, RPN, "
                "NRPN), 120-127 (CHANNEL MODE)", learn::Tone::Muted}};
    learn::Menu m = sample();
    m.headings = {};
    for (const double pixels : {12.0, 15.0}) {  // standard and large lettering
        for (const double scale : {1513.0 / 3108, 1.0}) {
            n.size = m.size = pixels / scale;
            const int menu = clearance(learn::menu(fonts(), m), scale);
            EXPECT_GE(clearance(learn::note(fonts(), n), scale), menu) << pixels << " px at scale " << scale;
        }
    }
}

TEST(LearnRing, AboveAndRing) {
    using zt41_panel::controls::table;
    auto knob = table[2]; // GLIDE, a small knob
    const auto small = learn::above(knob);
    knob.flag = 1;
    EXPECT_EQ(small.y - learn::above(knob).y, 11);
    EXPECT_EQ(learn::above(table[1]).y, 399 - 29); // a rocker: h/2 + 4
    EXPECT_EQ(learn::above(table[44]).y, 1543 - 129.75);
    const auto ring = learn::ring_around({-60, -60, 60, 60}, 229, 403);
    EXPECT_EQ(ring.svg, "<rect x='-60' y='-60' width='120' height='120' rx='14' fill='none' stroke='#f0a030' "
                        "stroke-width='6' stroke-dasharray='18 10'/>");
    EXPECT_EQ(ring.bounds, (zt41_panel::art::Bounds{-65, -65, 65, 65}));
}

} // namespace
