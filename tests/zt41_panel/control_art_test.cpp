// What the control art puts into each layer, in both looks.
#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <string>

#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"

namespace {

namespace art = zt41_panel::art;
using zt41_panel::controls::Control;
using zt41_panel::controls::table;

// The optional from index() is dereferenced unchecked, so an id passed here must exist in the
// table; an unknown one would be undefined behaviour rather than a failed test.
const Control& row(std::string_view id) { return table[*zt41_panel::controls::index(id)]; }

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Built on the first call and kept for the rest of the run, so the tests that render share one
// font set.
const zt41_panel::fonts::Fonts& fonts() {
    static const zt41_panel::fonts::Fonts f;
    return f;
}

// Renders a layer's SVG text centred in a size x size picture at scale 1.
canvas::Picture rendered(const std::string& svg, int size) {
    // The view box starts at minus half the size, which puts the layer's origin in the middle:
    // with size 140, layer point (-20, 0) lands on pixel (50, 70).
    const std::string doc = art::document({-size / 2.0, -size / 2.0, double(size), double(size)},
                                          static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size), svg);
    auto parsed = canvas::svg::Document::parse(doc, fonts().database(), zt41_panel::fonts::family);
    // An ASSERT cannot be used in a function that returns a value. A parse failure is therefore
    // recorded here, and the picture comes back without the layer drawn.
    EXPECT_TRUE(parsed.has_value());
    canvas::Picture p = *canvas::Picture::make(size, size);
    if (parsed) parsed->render(p);
    p.flush();
    return p;
}

TEST(ControlArt, KnobsAndSwitchesShowTheirValue) {
    struct Case {
        std::string_view id;
        double value;
        std::string piece;
    };
    // Knob angles run linearly from -150 to 150 degrees: 0.25 gives -150 + 0.25 * 300 = -75. The
    // rotary switch snaps to positions 33.5 degrees apart, so position 3 stands at -83.75 + 3 *
    // 33.5 = 16.75. NaN is drawn as 0, and 2.0 is held at the upper end.
    const Case cases[] = {
        {"glide", 0.5, "<g transform='rotate(0.00)'>"},
        {"glide", 0.0, "<g transform='rotate(-150.00)'>"},
        {"glide", 1.0, "<g transform='rotate(150.00)'>"},
        {"glide", std::nan(""), "<g transform='rotate(-150.00)'>"},
        {"osc2_frequency", 0.25, "<g transform='rotate(-75.00)'>"},
        {"osc1_range", 0.55, "<g transform='rotate(16.75)'>"}, // position round(2.75) = 3
        {"osc1_range", 2.0, "<g transform='rotate(83.75)'>"},
        {"quality", 1.0, "<line x1='0' y1='0' x2='0' y2='-28'"}, // up
        {"quality", 0.5, "<circle cy='1.5' r='5.5'"},             // end-on
        {"quality", 0.0, "<line x1='0' y1='0' x2='0' y2='28'"},   // down
        {"note_priority", 1.0, "<g transform='matrix(0 1 1 0 0 0)'><polygon"},
        {"note_priority", 1.0, "y2='28'"}, // p = 2 draws the body of 0, mirrored to point right
    };
    for (const Case& c : cases) {
        const art::Layer layer = art::control(row(c.id), c.value, 0);
        EXPECT_TRUE(has(layer.svg, c.piece)) << c.id << " " << c.value;
    }
    // The matrix in the cases above swaps x and y, so at value 1 the end (0, 28) lands on (28, 0),
    // to the right. Value 0 draws the opposite end, y = -28.
    EXPECT_TRUE(has(art::control(row("note_priority"), 0.0, 0).svg, "y2='-28'"));
}

TEST(ControlArt, RockerOffIsTheOnCapMirrored) {
    const Control& c = row("osc1_on");
    const std::string on = art::control(c, 0.5, 0).svg, off = art::control(c, 0.4999, 0).svg;
    EXPECT_TRUE(has(on, "<g transform=''>"));
    EXPECT_TRUE(has(on, "fill='#050404'/><g><rect"));
    std::string mirrored = on;
    // The 10 is the length of the text searched for. The whole strings are compared afterwards, so
    // the two positions may differ in nothing but the cap's mirror transform. Were the text
    // missing, replace() would throw std::out_of_range on npos.
    mirrored.replace(mirrored.find("/><g><rect"), 10, "/><g transform='scale(-1 1)'><rect");
    EXPECT_EQ(off, mirrored);
    EXPECT_TRUE(has(art::control(row("osc3_control"), 1, 0).svg, "<g transform='rotate(-90)'><rect x='-57' y='-29'"));
    // An empty transform reads as no transform: the cap is drawn at the centre.
    const canvas::Picture p = rendered(on, 140);
    EXPECT_GT(canvas::alpha_of(p.pixel(70 - 20, 70)), 200);
}

TEST(ControlArt, WheelRidgesAndMarker) {
    const Control& pitch = row("pitch_wheel");
    const std::string centred = art::control(pitch, 0.5, 0.5).svg;
    EXPECT_TRUE(has(centred, "<line x1='-22' y1='0' x2='22' y2='0' stroke='#0c0b0b' stroke-width='4'/>"));
    EXPECT_EQ(count(centred, "stroke='#9b927a'"), 13u);
    // Rolled by 4 degrees (70 * 4/70): one ridge fewer fits between |y| <= 64.
    EXPECT_EQ(count(art::control(pitch, 0.5 + 4.0 / 70.0, 0.5).svg, "stroke='#9b927a'"), 12u);
    // The modulation wheel shows the larger of value and live, its dot 7 degrees back.
    const Control& mod = row("mod_wheel");
    // This wheel's table row gives 76 degrees of travel, so 7/76 above the middle turns it by 7
    // degrees. The same art must come out whether that position arrives as value or as live.
    EXPECT_EQ(art::control(mod, 0.2, 0.5 + 7.0 / 76.0).svg, art::control(mod, 0.5 + 7.0 / 76.0, 0).svg);
    // The roll of 7 degrees cancels the dot's own offset of 7, so the dot lies at y = 0.
    EXPECT_TRUE(has(art::control(mod, 0.5 + 7.0 / 76.0, 0).svg, "<circle cx='0' cy='0' r='5' fill='#0c0b0b'/>"));
    const auto worn = art::control_worn(pitch, 1.0, 0.5);
    ASSERT_TRUE(worn.wheel.has_value());
    // Rotation is measured from the middle of the travel: (1.0 - 0.5) * 70 = 35.
    EXPECT_DOUBLE_EQ(worn.wheel->rotation, 35);
    EXPECT_EQ(worn.wheel->style, 0);
}

TEST(ControlArt, OverloadGlowsFromFivePercent) {
    struct Case {
        double level;
        const char* glow; // nullptr: none
    };
    // 0.045 already glows at opacity 0.05 while 0.044 gives nothing, and a level above 1 is held
    // at opacity 1. NaN and negative infinity must count as no overload.
    const Case cases[] = {{0.044, nullptr},
                          {0.045, "fill='#ec2b1c' fill-opacity='0.05' filter='url(#lit)'"},
                          {1.7, "fill-opacity='1' filter='url(#lit)'"},
                          {std::nan(""), nullptr},
                          {-INFINITY, nullptr}};
    for (const Case& c : cases) {
        const art::Layer clean = art::overload(c.level), worn = art::overload_worn(c.level);
        // Clean art keeps the glow within svg, while worn art puts it in top, so the two looks are
        // checked in different members.
        if (c.glow) {
            EXPECT_TRUE(has(clean.svg, c.glow)) << c.level;
            EXPECT_FALSE(worn.top.empty()) << c.level;
        } else {
            EXPECT_FALSE(has(clean.svg, "<filter")) << c.level;
            EXPECT_TRUE(worn.top.empty()) << c.level;
        }
    }
    EXPECT_TRUE(has(art::overload_worn(0.045).top, "<g opacity='0.05'>"));
}

// The worn rocker's raised-end shadow, blurred by three deviations (9 units),
// lies inside the layer's bounds in both positions of every rocker.
TEST(ControlArt, WornRockerShadowInsideBounds) {
    for (const auto& c : zt41_panel::controls::table) {
        if (c.kind != zt41_panel::controls::Kind::Rocker) continue;
        for (const double value : {0.0, 1.0}) {
            const art::Layer l = art::control_worn(c, value, 0);
            // The first circle in the text is taken for the shadow, so a circle emitted before it
            // would be measured instead. The ASSERT below stops the test before npos could serve
            // as an offset.
            const auto at = l.svg.find("<circle cx='");
            ASSERT_NE(at, std::string::npos) << c.id;
            double cx = 0, cy = 0, r = 0;
            // The pattern relies on the attributes coming as cx, cy, r in single quotes; a result
            // other than 3 means one of them was not read.
            ASSERT_EQ(std::sscanf(l.svg.c_str() + at, "<circle cx='%lf' cy='%lf' r='%lf'", &cx, &cy, &r), 3);
            EXPECT_LE(l.bounds.x0, cx - r - 9) << c.id << value;
            EXPECT_GE(l.bounds.x1, cx + r + 9) << c.id << value;
            EXPECT_LE(l.bounds.y0, cy - r - 9) << c.id << value;
            EXPECT_GE(l.bounds.y1, cy + r + 9) << c.id << value;
        }
    }
}

TEST(ControlArt, BoundsPerKind) {
    struct Case {
        std::string_view id;
        art::Bounds clean, worn;
    };
    // Half the lever's length from the table plus a margin of 4, about 44.42. The narrow side
    // follows the same rule: 50 / 2 + 4 = 29.
    const double lever = 485.0 / 6.0 / 2 + 4;
    // Clean rocker bounds are the table's half sizes plus 4, as in 108 / 2 + 4 = 58 and 50 / 2 + 4
    // = 29. The worn rockers reach further out, since their blurred shadow has to fit as well.
    const Case cases[] = {
        {"glide", {-57, -57, 60, 62}, {-57, -57, 60, 62}},
        {"osc2_frequency", {-68, -68, 71, 73}, {-68, -68, 71, 73}},
        {"osc1_range", {-62, -62, 63, 64}, {-62, -62, 63, 64}},
        {"osc1_on", {-58, -29, 58, 29}, {-79, -45, 74, 45}},
        {"osc3_control", {-31.5, -59.5, 31.5, 59.5}, {-47.5, -75.5, 47.5, 98}},
        {"quality", {-29, -lever, 29, lever}, {-29, -lever, 29, lever}},
        {"pitch_wheel", {-54.5, -129.75, 54.5, 129.75}, {-54.5, -129.75, 54.5, 129.75}},
    };
    for (const Case& c : cases) {
        const art::Layer clean = art::control(row(c.id), 0.5, 0), worn = art::control_worn(row(c.id), 0.5, 0);
        EXPECT_EQ(clean.bounds, c.clean) << c.id;
        EXPECT_EQ(worn.bounds, c.worn) << c.id;
        EXPECT_EQ(clean.anchor.x, row(c.id).centre().x);
        EXPECT_EQ(worn.anchor.y, row(c.id).centre().y);
    }
    // These parts come from functions of their own, not from a table row. The parentheses around
    // each Bounds keep the macro from taking the commas in the braces as argument separators.
    EXPECT_EQ(art::power(true).bounds, (art::Bounds{-26, -64, 26, 64}));
    EXPECT_EQ(art::power_worn(true).bounds, (art::Bounds{-22, -64, 26, 64}));
    EXPECT_EQ(art::lamp(true).bounds, (art::Bounds{-20, -20, 23, 24}));
    EXPECT_EQ(art::lamp_worn(true).bounds, (art::Bounds{-30, -30, 30, 30}));
    EXPECT_EQ(art::plate().bounds, (art::Bounds{-24, -10, 285, 92}));
}

TEST(ControlArt, WornSprites) {
    struct Case {
        std::string_view id;
        double value;
        double size;
        zt41_panel::skin::Kind picture, cap;
        double angle;
    };
    const Case cases[] = {
        {"glide", 0.0, 110.42944785276073, art::kind::fluted_knob, art::kind::fluted_cap, -150},
        {"osc2_frequency", 1.0, 131.44590495449948, art::kind::large_knob, art::kind::large_cap, 150},
        {"osc1_range", 0.0, 128.2051282051282, art::kind::pointer_knob, art::kind::pointer_cap, -83.75},
    };
    for (const Case& c : cases) {
        const art::Layer l = art::control_worn(row(c.id), c.value, 0);
        // Stopping here on a wrong count protects the indexing that follows. The first sprite
        // turns with the value, while the cap sprite after it stays at 45 degrees in each case.
        ASSERT_EQ(l.sprites.size(), 2u);
        EXPECT_NEAR(l.sprites[0].w, c.size, 1e-9) << c.id;
        EXPECT_EQ(l.sprites[0].part.kind, c.picture);
        EXPECT_EQ(l.sprites[0].angle, c.angle);
        EXPECT_EQ(l.sprites[1].part.kind, c.cap);
        EXPECT_EQ(l.sprites[1].angle, 45);
        ASSERT_EQ(l.overlays.size(), 3u);
        EXPECT_EQ(l.overlays[0].blend, 1);
        EXPECT_EQ(l.overlays[1].blend, 2);
        EXPECT_EQ(l.overlays[2].blend, 0);
    }
    // The standing OSC. 3 CONTROL rocker: unrotated 111 x 55, turned -90.
    const art::Layer rocker = art::control_worn(row("osc3_control"), 1, 0);
    ASSERT_TRUE(rocker.rocker.has_value());
    // Sizes are those before the turn: the table has this rocker as 55 wide and 111 high, so the
    // two are swapped here and the -90 degrees bring them back.
    EXPECT_EQ(*rocker.rocker, (art::RockerShade{111, 55, -90, true}));
    ASSERT_EQ(rocker.sprites.size(), 1u);
    EXPECT_EQ(rocker.sprites[0].w, 115);
    EXPECT_EQ(rocker.sprites[0].h, 59);
    EXPECT_TRUE(rocker.sprites[0].flip_x);
    EXPECT_EQ(rocker.sprites[0].part.kind, art::kind::cream_rocker);
    // SVG applies the rightmost transform first, so the shadow is turned and then moved by (4, 6)
    // in the face's directions. In the other order the offset would be turned too and become (6,
    // -4).
    EXPECT_TRUE(has(rocker.svg, "<rect x='-55.5' y='-27.5' width='111' height='55' rx='4' "
                                "transform='translate(4 6) rotate(-90)'"));
    // Levers: the horizontal one is turned and mirrored so that HIGH points right.
    const art::Layer lever = art::control_worn(row("note_priority"), 1, 0);
    ASSERT_EQ(lever.sprites.size(), 1u);
    // A quarter turn alone would send a downward handle from (0, 28) to (-28, 0), on the left.
    // Flipped first to (0, -28), it ends at (28, 0), on the right.
    EXPECT_EQ(lever.sprites[0].angle, 90);
    EXPECT_TRUE(lever.sprites[0].flip_y);
    EXPECT_EQ(lever.sprites[0].part.kind, art::kind::toggle_down);
    EXPECT_EQ(lever.sprites[0].w, 50);
    const art::Layer quality = art::control_worn(row("quality"), 1, 0);
    EXPECT_EQ(quality.sprites[0].part.kind, art::kind::toggle_up);
    EXPECT_FALSE(quality.sprites[0].flip_y);
}

TEST(ControlArt, CapOverlayUsesItsOwnGradient) {
    // The third overlay defines its own 'cap'; it must win over the shared one,
    // which would paint the disc opaque.
    const auto lights = art::round_lights(54, 31.9);
    const canvas::Picture p = rendered(lights[2].svg, 80);
    // This pixel is layer point (-20, -20), about 28.3 from the centre and inside the 31.9 passed
    // above. The two limits bracket a faint tint: an opaque disc would exceed 40, and a missing
    // overlay would leave 0.
    EXPECT_LT(canvas::alpha_of(p.pixel(20, 20)), 40);
    EXPECT_GT(canvas::alpha_of(p.pixel(20, 20)), 5);
    EXPECT_EQ(canvas::alpha_of(p.pixel(40, 40)), 0);
}

TEST(ControlArt, LayersCompareByEveryPart) {
    const art::Layer a = art::control_worn(row("glide"), 0.3, 0);
    EXPECT_EQ(a, art::control_worn(row("glide"), 0.3, 0));
    EXPECT_NE(a, art::control_worn(row("glide"), 0.31, 0));
    art::Layer b = a;
    b.top = "<circle r='55' fill='#000' fill-opacity='0.5'/>";
    EXPECT_NE(a, b);
    b = a;
    // Even a default WheelShade makes a difference, because an engaged optional does not equal an
    // empty one.
    b.wheel = art::WheelShade{};
    EXPECT_NE(a, b);
    // The frame byte counts only for the hamster sheet.
    art::Sprite s1, s2;
    s1.part = {art::kind::fluted_knob, 1};
    s2.part = {art::kind::fluted_knob, 2};
    EXPECT_EQ(s1, s2);
    s1.part = {art::kind::hamster, 1};
    s2.part = {art::kind::hamster, 2};
    EXPECT_NE(s1, s2);
    art::Layer with_drawn = a;
    with_drawn.drawn.emplace_back(std::in_place_type<zt41_panel::ultra::Iris>, 0.5);
    EXPECT_NE(with_drawn, a);
    art::Layer other_drawn = a;
    // Both layers hold one Iris here, so the difference must come from the stored number and not
    // from the type or the count.
    other_drawn.drawn.emplace_back(std::in_place_type<zt41_panel::ultra::Iris>, 0.25);
    EXPECT_NE(with_drawn, other_drawn);
}

} // namespace
