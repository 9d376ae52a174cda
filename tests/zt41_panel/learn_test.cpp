// Pop-up menus and notes: measuring, placing, hit testing and drawing.
#include <gtest/gtest.h>

#include <string>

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
    EXPECT_DOUBLE_EQ(bh, 20 * 3.3);
    EXPECT_DOUBLE_EQ(bw, 24 + fonts().advance("Learned CC 74", false, 20, 0).width);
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
    EXPECT_TRUE(has(layer.svg, "<text x='0' y='25' text-anchor='middle' font-size='20' fill='#f0a030'>Learned CC 74"));
    EXPECT_TRUE(has(layer.svg, "<text x='0' y='55' text-anchor='middle' font-size='20' fill='#ebe6d8'>for CUTOFF"));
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
