// The lower band's renderer with its sparse layers, drops and amber displays.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "band_fixture.hpp"
#include "kelmer_materials/paint.hpp"
#include "zt41_panel/amber.hpp"
#include "zt41_panel/strip_worn.hpp"

namespace {

namespace st = zt41_panel::strip;
namespace sw = zt41_panel::strip::worn;
using band_fixture::rgba;
using sw::Box;

// ---- Amber displays -----------------------------------------------------------

TEST(AmberCells, TextsToThreeCells) {
    using C = sw::Cell;
    struct Case {
        const char* text;
        std::array<C, 3> cells;
    };
    // Texts are set flush right and only the last three cells survive, so "1234" loses its 1. A
    // point joins the cell before it and takes none of its own: "12.5" fills three cells. In ".5"
    // there is no cell to join, so the point stands alone as a character.
    const Case cases[] = {
        {"12.5", {C{U'1', false}, C{U'2', true}, C{U'5', false}}},
        {"0.0", {C{U' ', false}, C{U'0', true}, C{U'0', false}}},
        {"OFF", {C{U'O', false}, C{U'F', false}, C{U'F', false}}},
        {"7", {C{U' ', false}, C{U' ', false}, C{U'7', false}}},
        {"1234", {C{U'2', false}, C{U'3', false}, C{U'4', false}}},
        {".5", {C{U' ', false}, C{U'.', false}, C{U'5', false}}},
        {"", {C{}, C{}, C{}}},
    };
    for (const Case& c : cases) EXPECT_EQ(sw::cells(c.text), c.cells) << c.text;
    EXPECT_EQ(sw::segments(U'0'), sw::segments(U'O'));
    // Segment a is the lowest bit and g the highest, so bits 0, 4, 5 and 6 are a, e, f and g.
    EXPECT_EQ(sw::segments(U'F'), 0b1110001); // a e f g
    // A character without a pattern lights nothing, and it is not an error.
    EXPECT_EQ(sw::segments(U'x'), 0);
}

TEST(AmberReadout, DarkWhenUnlit) {
    const std::string lit = sw::readout_svg("0.0", true, 2753, 1335, 2743, 400, 1.0);
    const std::string dark = sw::readout_svg("0.0", false, 2753, 1335, 2743, 400, 1.0);
    EXPECT_NE(lit.find("url(#segglow)"), std::string::npos);
    EXPECT_EQ(dark.find("filter='url(#segglow)'"), std::string::npos);
}

TEST(AmberName, FilterAndShortening) {
    // The tab and U+0085 are both control characters and go; the no-break space U+00A0 is kept.
    EXPECT_EQ(sw::name_filter("A\tB\u0085C\u00a0D"), U"ABC\u00a0D");
    EXPECT_EQ(sw::name_filter(std::string(69, 'x')).size(), 69u);
    // The limit of 69 counts characters of the result, with the ellipsis included. A name of 69
    // passes whole, while one of 70 keeps 68 and gets the ellipsis as its 69th.
    const auto long_name = sw::name_filter(std::string(70, 'x'));
    ASSERT_EQ(long_name.size(), 69u);
    EXPECT_EQ(long_name.substr(0, 68), std::u32string(68, U'x'));
    EXPECT_EQ(long_name.back(), U'\u2026');
}

TEST(AmberScreen, CellsOfTheRangeScreen) {
    // The seven characters are centred in the 11 cells: (11 - 7) / 2 = 2 cells stay free before
    // the first.
    const auto a = sw::screen_cells(1069, 124, 348, 50, "F2 - C6");
    EXPECT_EQ(a.n, 11);
    EXPECT_EQ(a.first, 2);
    EXPECT_EQ(a.shown, 7);
    EXPECT_DOUBLE_EQ(a.x0, 1069 + 11.5);
    // With room for one cell only, the text is cut to it and starts at cell 0, so the gap never
    // counts as negative.
    const auto b = sw::screen_cells(0, 0, 46, 50, "AB");
    EXPECT_EQ(b.n, 1);
    EXPECT_EQ(b.shown, 1);
    EXPECT_EQ(b.first, 0);
    // an even gap stays: 10 cells, 8 characters
    const auto c = sw::screen_cells(0, 0, 316, 50, "12345678");
    EXPECT_EQ(c.n, 10);
    EXPECT_EQ(c.first, 1);
}

// ---- Sparse -------------------------------------------------------------------

TEST(Sparse, RunsAndCompositing) {
    EXPECT_TRUE(sw::Sparse(*canvas::Picture::make(9, 4)).runs().empty());
    const sw::Sparse opaque(band_fixture::picture(9, 4, [](int, int) { return rgba(10, 20, 30); }));
    // A fully covered picture still gives one run per row; runs do not join across the end of a
    // row.
    EXPECT_EQ(opaque.runs().size(), 4u);
    const sw::Sparse dots(band_fixture::picture(
        9, 4, [](int x, int y) { return (x == 2 || x == 3 || x == 7) && y == 1 ? rgba(0, 0, 128, 128) : 0u; }));
    ASSERT_EQ(dots.runs().size(), 2u);
    // Runs are half-open byte offsets into the whole picture, at 4 bytes a pixel. In row 1 of a
    // picture 9 wide, x 2 to 3 is bytes 44 to 52.
    EXPECT_EQ(dots.runs()[0], (std::pair<std::size_t, std::size_t>{(9 + 2) * 4, (9 + 4) * 4}));

    auto target = band_fixture::picture(9, 4, [](int, int) { return rgba(200, 100, 50); });
    const canvas::Picture before = target;
    // The box ends at x 3, so the run is cut in its middle. For the pixel that is drawn, red is
    // (200 * 127 + 255) >> 8 = 100, green is 50 and blue is 128 + 25 = 153. Alpha comes to 128 +
    // 127 = 255, so an opaque target stays opaque.
    dots.over(target, {0, 0, 3, 4}); // only x 2 of the run 2..3
    // d = s + ((d (255 - sa) + 255) >> 8)
    EXPECT_EQ(target.pixel(2, 1), rgba((200 * 127 + 255) >> 8, (100 * 127 + 255) >> 8, 128 + ((50 * 127 + 255) >> 8),
                                       255));
    EXPECT_EQ(target.pixel(3, 1), before.pixel(3, 1));
    EXPECT_EQ(target.pixel(7, 1), before.pixel(7, 1));
    // This target is 8 wide and the layer 9. The byte offsets of the runs hold only for the
    // layer's own row length.
    auto other = *canvas::Picture::make(8, 4);
    dots.over(other, {0, 0, 8, 4});
    EXPECT_EQ(other.pixel(2, 1), 0u);
    auto t2 = before;
    // A box wholly to the right of the picture must clip to nothing, not to a run of negative
    // length.
    dots.over(t2, {20, 0, 30, 4});
    EXPECT_EQ(t2.pixel(7, 1), before.pixel(7, 1));
}

// ---- Drops ----------------------------------------------------------------------

st::StripScene dots_scene(std::vector<st::Dot> dots, std::vector<double> levels = {}) {
    // Starts from the default scene and replaces its one dot. Levels may be left out or be fewer
    // than the dots.
    st::StripScene s = st::StripScene::default_();
    s.dots = std::move(dots);
    s.levels = std::move(levels);
    return s;
}

TEST(Liquid, SpawnGrowRetire) {
    sw::Liquid l;
    // The first step puts the drops at full size in their places with no growing in, even with no
    // time passed. The result tells whether anything changed, so the same scene 1/30 s later gives
    // false.
    EXPECT_TRUE(l.step(dots_scene({{-0.5, true}, {1.7, false}}, {0.5}), 0));
    ASSERT_EQ(l.drops().size(), 2u);
    EXPECT_EQ(l.drops().at(0), (sw::Drop{-0.5, 1, 1, 0.5}));
    EXPECT_EQ(l.drops().at(1).x, 1.0); // clamped
    EXPECT_FALSE(l.step(dots_scene({{-0.5, true}, {1.7, false}}, {0.5}), 1.0 / 30));
    // a later voice grows in
    EXPECT_TRUE(l.step(dots_scene({{-0.5, true}, {1.7, false}, {0.2, false}}, {0.5}), 1.0 / 30));
    EXPECT_GT(l.drops().at(2).size, 0.0);
    EXPECT_LT(l.drops().at(2).size, 0.5);
    // a voice that leaves shrinks and is removed
    for (int i = 0; i < 200; ++i) l.step(dots_scene({{-0.5, true}}, {0.5}), 1.0 / 30);
    EXPECT_EQ(l.drops().size(), 1u);
    // NaN positions count as 0
    sw::Liquid n;
    n.step(dots_scene({{std::nan(""), true}}), 0);
    EXPECT_EQ(n.drops().at(0).x, 0.0);
}

TEST(Liquid, DoubledCopiesSlideOutAndBack) {
    sw::Liquid l;
    // The drop must exist before DOUBLE is switched on, so that its copy has a place to slide out
    // from.
    l.step(dots_scene({{0.6, true}}, {1}), 0);
    auto s = dots_scene({{0.6, true}}, {1});
    s.doubled = true;
    l.step(s, 1.0 / 30);
    ASSERT_TRUE(l.drops().contains(1000));
    // The copy of drop 0 has key 1000, starts on its original at 0.6 and heads for the mirrored
    // place -0.6. One step covers 1 - exp(-7/30) = 0.208 of the way, which leaves it near 0.350.
    EXPECT_NEAR(l.drops().at(1000).x, 0.6 + (-0.6 - 0.6) * (1 - std::exp(-7.0 / 30)), 1e-12);
    for (int i = 0; i < 100; ++i) l.step(s, 1.0 / 30);
    // Exact equality needs a snap to the target: after 100 steps the exponential alone would still
    // be about 1e-10 away.
    EXPECT_EQ(l.drops().at(1000).x, -0.6);
    s.dots[0].position = -0.3; // counts as 0 with DOUBLE
    l.step(s, 1.0 / 30);
    EXPECT_LT(l.drops().at(0).x, 0.6);
    for (int i = 0; i < 100; ++i) l.step(s, 1.0 / 30);
    EXPECT_EQ(l.drops().at(0).x, 0.0);
    // Without DOUBLE the copy is not dropped at once; it has 200 steps to go back and leave the
    // map.
    s.doubled = false;
    for (int i = 0; i < 200; ++i) l.step(s, 1.0 / 30);
    EXPECT_FALSE(l.drops().contains(1000));
}

TEST(Liquid, ShimmerRate) {
    struct Case {
        double detune, rate;
    };
    for (const Case c : {Case{10, 1.2745}, Case{31.19, 4.0}, Case{60, 4.0}, Case{0, 0}}) {
        sw::Liquid l;
        auto s = dots_scene({{0.5, true}}, {1});
        s.doubled = true;
        s.detune = c.detune;
        // A step of no time creates the drops first, so the phase difference below covers exactly
        // the 0.1 s step.
        l.step(s, 0);
        const double before = l.phase();
        l.step(s, 0.1);
        // The phase is in radians, so dividing by 2 pi and by the time gives turns per second. For
        // a detune of 10 the phase moves by about 0.80. The rate stops at 4.0, which 31.19 reaches
        // and 60 does not exceed; no detune means no shimmer.
        EXPECT_NEAR((l.phase() - before) / (2 * std::numbers::pi * 0.1), c.rate, 0.001) << c.detune;
    }
}

TEST(Liquid, LevelSnapsRiseAndFall) {
    sw::Liquid l;
    l.step(dots_scene({{0, true}}, {0}), 0);
    int rise = 0;
    for (int i = 1; i <= 20 && !rise; ++i) {
        // The level approaches its target step by step and snaps onto it at the end, which is why
        // the exact comparison below can succeed. The loop stops at the first such step; a count
        // left at 0 would mean it never arrived.
        l.step(dots_scene({{0, true}}, {1}), 1.0 / 30);
        if (l.drops().at(0).level == 1.0) rise = i;
    }
    EXPECT_EQ(rise, 7);
    int fall = 0;
    for (int i = 1; i <= 60 && !fall; ++i) {
        l.step(dots_scene({{0, true}}, {0}), 1.0 / 30);
        if (l.drops().at(0).level == 0.0) fall = i;
    }
    // Falling is much slower than rising: 38 steps are about 1.27 s, against 0.23 s for 7.
    EXPECT_EQ(fall, 38);
}

// ---- The band renderer -------------------------------------------------------------

TEST(StripRenderer, FirstRenderThenNothing) {
    auto r = band_fixture::band(1.0);
    const auto face = band_fixture::face(1.0);
    const auto scene = st::StripScene::default_();
    EXPECT_TRUE(r.render_at(scene, face, std::nullopt, 0));
    // Damage is given in the band's own pixels, with its top at 0, while the panel damage passed
    // in counts from the top of the panel. The band starts at panel row 925.
    EXPECT_EQ(r.damage(), (Box{0, 0, 3108, 850}));
    EXPECT_FALSE(r.render_at(scene, face, std::nullopt, 0));
    EXPECT_FALSE(r.damage());
    // panel damage wholly above the band refreshes nothing
    EXPECT_FALSE(r.render_at(scene, face, Box{0, 0, 3108, 900}, 0));
    // Rescaling to the scale already in use must keep the picture; otherwise the next render would
    // have to draw everything again.
    r.rescale(1.0);
    EXPECT_FALSE(r.render_at(scene, face, std::nullopt, 0));
}

TEST(StripRenderer, DamageOfSmallChanges) {
    auto r = band_fixture::band(1.0);
    const auto face = band_fixture::face(1.0);
    auto scene = st::StripScene::default_();
    r.render_at(scene, face, std::nullopt, 0);
    scene.readouts[static_cast<std::size_t>(st::Readout::Drive)] = {"12.5", true};
    EXPECT_TRUE(r.render_at(scene, face, std::nullopt, 0));
    // The display's pane is 156 by 84 at 2753, 410 in the band, that is 1335 - 925. The damage is
    // that pane widened by 11 on every side: 2753 - 11 = 2742 and 410 + 84 + 11 = 505.
    EXPECT_EQ(r.damage(), (Box{2742, 399, 2920, 505}));
    scene.hover = st::StripTarget::voice(0, 0);
    EXPECT_TRUE(r.render_at(scene, face, std::nullopt, 0));
    // Damage is a single box, so it spans everything that changed. It starts at row 21, in the bar
    // above the buttons, whose centres are at 1153 - 925 = 228.
    EXPECT_EQ(r.damage(), (Box{46, 21, 2471, 299}));
    scene.hover = st::StripTarget::voice(0, 1);
    EXPECT_TRUE(r.render_at(scene, face, std::nullopt, 0));
    // Moving the hover has to refresh the button that was left as well as the new one, and one box
    // covers both.
    EXPECT_EQ(r.damage(), (Box{46, 21, 2471, 299}));
}

TEST(StripRenderer, LitDriveIsAmber) {
    auto r = band_fixture::band(1.0);
    auto scene = st::StripScene::default_();
    // "888" lights all the segments, so the sampled point lies on a lit one.
    scene.readouts[static_cast<std::size_t>(st::Readout::Drive)] = {"888", true};
    r.render_at(scene, band_fixture::face(1.0), std::nullopt, 0);
    const std::uint32_t p = r.frame().pixel(2783, 1377 - 925);
    EXPECT_EQ(p & 0xffffff, 0xff7028u);
}

TEST(StripRenderer, GearHas32Points) {
    const std::string svg = sw::label_svg();
    const auto gear = svg.find("fill-rule='evenodd'");
    ASSERT_NE(gear, std::string::npos);
    // The path data stands before the fill rule, hence the search backwards. The text up to the
    // first "Z " is the outer outline, and counting its M and L commands counts its corners.
    const auto start = svg.rfind("d='", gear);
    const std::string d = svg.substr(start + 3, svg.find("Z ", start) - start - 3);
    int points = 0;
    for (char c : d) points += c == 'M' || c == 'L';
    EXPECT_EQ(points, 32);
    // the first point: (3012 + 10.8 cos(-0.2), 55 + 10.8 sin(-0.2))
    EXPECT_EQ(d.substr(0, 17), "M3022.585 52.854 ") << d.substr(0, 40);
}

// The scene changes of one scripted session, applied one after another.
struct Change {
    const char* what;
    // A plain function pointer, so a change cannot capture anything; it acts only on the scene
    // that is handed on from step to step.
    void (*apply)(st::StripScene&);
    std::optional<Box> panel_damage; // scale-1 panel pixels; the face changes there
    bool compare = false;            // compare with a fresh renderer here
};

// Returns the largest difference in one colour or alpha byte and sets differing to the number of
// unequal pixels, clearing it first. The loops run over the size of a, so b must be at least as
// large. For 0xff102030 against 0xff132030 the result is 3, with one pixel counted.
int max_difference(const canvas::Picture& a, const canvas::Picture& b, int& differing) {
    int most = 0;
    differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const std::uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            if (p == q) continue;
            ++differing;
            for (int sh = 0; sh < 32; sh += 8)
                most = std::max(most, std::abs(int(p >> sh & 0xff) - int(q >> sh & 0xff)));
        }
    return most;
}

TEST(StripRenderer, IncrementalEqualsFresh) {
    // The order matters, since each change acts on the scene left by those before it: "held" needs
    // the keyboard that "keyboard view" creates. Steps that are not compared still leave their
    // pixels behind, so an error there can show at the next compared step.
    const Change script[] = {
        {"readouts", [](st::StripScene& s) { s.readouts[0] = {"8", true}; s.readouts[5] = {"12.5", true}; }, {}},
        {"hover", [](st::StripScene& s) { s.hover = st::StripTarget::voice(0, 1); }, {}},
        {"mode", [](st::StripScene& s) { s.mode_lit = 2; s.stereo_lit.reset(); }, {}},
        {"ring", [](st::StripScene& s) { s.ring = 2; }, {}},
        {"preset", [](st::StripScene& s) { s.preset.name = "Brass"; s.preset.known = true; s.preset.tall = true; }, {}},
        {"hover bar", [](st::StripScene& s) { s.hover = st::StripTarget::bar_(st::BarTarget::Save); }, {}},
        // the face changes under the lit UNISON button and the name line: both are drawn again over it
        {"panel damage under lit tab and name", [](st::StripScene&) {}, Box{700, 940, 900, 1200}, true},
        // a tip closing over the PANEL button: the face changes in a box cutting it
        {"panel damage", [](st::StripScene&) {}, Box{2790, 960, 2830, 1000}, true},
        {"keyboard view",
         [](st::StripScene& s) { s.keyboard = zt41_panel::keyboard::KeyboardScene{}; s.preset.keyboard_shown = true; },
         {}},
        {"held", [](st::StripScene& s) { s.keyboard->held.set(60); s.keyboard->held.set(66); }, {}},
        {"panel damage over keyboard button", [](st::StripScene&) {}, Box{2900, 950, 2920, 1010}},
        {"released", [](st::StripScene& s) { s.keyboard->held.reset(60); }, {}, true},
        {"controls view", [](st::StripScene& s) { s.keyboard.reset(); s.preset.keyboard_shown = false; }, {}, true},
    };
    for (const bool worn : {false, true})
        for (const double s : {1.0, 1.5}) {
            auto r = band_fixture::band(s);
            auto face = band_fixture::face(s);
            auto scene = st::StripScene::default_();
            r.render_at(scene, face, std::nullopt, 0);
            unsigned seed = 0;
            for (const Change& c : script) {
                c.apply(scene);
                // Set after the change, because "keyboard view" puts in a new KeyboardScene that
                // would lose an earlier setting.
                if (scene.keyboard) scene.keyboard->worn = worn;
                std::optional<Box> damage;
                if (c.panel_damage) {
                    const Box d = *c.panel_damage;
                    // The box is rounded outwards so that it covers every pixel it touches at this
                    // scale. At 1.5, x 2790 to 2830 becomes 4185 to 4245.
                    Box px{int(std::floor(d.x0 * s)), int(std::floor(d.y0 * s)), int(std::ceil(d.x1 * s)),
                           int(std::ceil(d.y1 * s))};
                    const auto fresh = band_fixture::face(s, ++seed);
                    // Only the pixels inside the box are replaced. A change outside it would be
                    // one the renderer was never told of, and the comparison would fail for the
                    // wrong reason.
                    for (int y = px.y0; y < px.y1; ++y)
                        std::memcpy(face.row(y) + px.x0, fresh.row(y) + px.x0, std::size_t(px.x1 - px.x0) * 4);
                    face.mark_dirty();
                    damage = px;
                }
                r.render_at(scene, face, damage, 0);
                if (!c.compare) continue;
                auto fresh = band_fixture::band(s);
                // The fresh renderer gets the same face and scene but no history. The time is 0 in
                // both, so moving drops cannot cause a difference.
                fresh.render_at(scene, face, std::nullopt, 0);
                int differing = 0;
                const int most = max_difference(r.frame(), fresh.frame(), differing);
                EXPECT_EQ(differing, 0) << c.what << " worn " << worn << " scale " << s << " max " << most;
            }
        }
}

TEST(StripRenderer, RepaintWithWarmCachesIsUnchanged) {
    // A second whole repaint (lit tabs and name line copied back) and one
    // after a tab and the name change again give the pixels of drawing them.
    auto r = band_fixture::band(1.0);
    const auto face = band_fixture::face(1.0);
    auto scene = st::StripScene::default_();
    scene.preset.name = "Brass";
    r.render_at(scene, face, std::nullopt, 0);
    const Box all{0, 0, r.frame().width(), r.frame().height()};
    const canvas::Picture first = r.frame();
    // Painting directly goes past the check for changes in render_at, which would find none here
    // and draw nothing.
    r.paint(scene, all);
    int differing = 0;
    max_difference(first, r.frame(), differing);
    EXPECT_EQ(differing, 0);
    scene.mode_lit = 1;
    scene.preset.favorite = true;
    r.render_at(scene, face, std::nullopt, 0);
    r.paint(scene, all);
    auto fresh = band_fixture::band(1.0);
    fresh.render_at(scene, face, std::nullopt, 0);
    max_difference(fresh.frame(), r.frame(), differing);
    EXPECT_EQ(differing, 0);
}

TEST(StripRenderer, TintedPanelButtonCutByPanelDamageIsTintedOnce) {
    // Without the whole PANEL button in the repaint, the tint would be laid
    // twice over the part of the button outside the panel damage.
    auto r = band_fixture::band(1.0);
    const auto face = band_fixture::face(1.0);
    auto scene = st::StripScene::default_();
    scene.preset.tall = true;
    r.render_at(scene, face, std::nullopt, 0);
    // This pixel lies in the PANEL button, which spans 2812 - 43 = 2769 to 2855, but left of the
    // damage, which starts at 2800. A second tint would show here.
    const std::uint32_t before = r.frame().pixel(2780, 55);
    EXPECT_TRUE(r.render_at(scene, face, Box{2800, 950, 2820, 1000}, 0));
    EXPECT_EQ(r.frame().pixel(2780, 55), before);
    ASSERT_TRUE(r.damage());
    // The repaint must reach the button's left edge with 3 pixels to spare, at 2766, although the
    // damage passed in starts at 2800.
    EXPECT_LE(r.damage()->x0, 2812 - 43 - 3);
}

TEST(StripRenderer, KeyboardViewFreezesDrops) {
    auto r = band_fixture::band(1.0);
    const auto face = band_fixture::face(1.0);
    auto scene = st::StripScene::default_();
    scene.dots = {{-0.5, true}};
    r.render_at(scene, face, std::nullopt, 0);
    scene.dots = {{0.5, true}};
    scene.keyboard = zt41_panel::keyboard::KeyboardScene{};
    // The dot moves in the same step that opens the keyboard. The drop must stay at -0.5 while
    // time runs on, and start moving only once the keyboard has gone.
    r.render_at(scene, face, std::nullopt, 0.05);
    r.render_at(scene, face, std::nullopt, 0.1);
    EXPECT_EQ(r.liquid().drops().at(0).x, -0.5);
    scene.keyboard.reset();
    EXPECT_TRUE(r.render_at(scene, face, std::nullopt, 0.15));
    EXPECT_GT(r.liquid().drops().at(0).x, -0.5);
}

} // namespace

namespace {

// The glass panes drawn side by side give the very pixels of drawing them in
// turn, over a background that is not blank (the rims blend with it), at
// scales whose pane corners fall on different sub-pixel phases, and when
// panes overlap (then the order counts).
TEST(GlassPanes, SameAsDrawnInTurn) {
    const canvas::Picture glass = sw::Pictures::built_in().glass;
    std::vector<sw::Pane> apart;
    for (const auto& [x, y] : st::readout_corner)
        apart.push_back({static_cast<float>(x), static_cast<float>(y - 925), 156.0f, 84.0f, 5.0f});
    apart.push_back({1059.0f, 614.0f, 1228.0f, 124.0f, 5.0f});
    // The second pane starts inside the first, and the third lies across the first one's top edge,
    // so drawing them in another order would change pixels.
    const std::vector<sw::Pane> overlapping{{100, 100, 300, 200, 5}, {250, 150, 300, 200, 9}, {120, 90, 60, 40, 3}};
    for (const double s : {0.25, 1513.0 / 3108.0, 0.61, 1.0, 1.37}) {
        for (const std::vector<sw::Pane>* panes : std::array<const std::vector<sw::Pane>*, 2>{&apart, &overlapping}) {
            SCOPED_TRACE(testing::Message() << "scale " << s << (panes == &apart ? " apart" : " overlapping"));
            const int w = static_cast<int>(std::ceil(3108 * s)), h = static_cast<int>(std::ceil(850 * s));
            auto turn = canvas::Picture::make(w, h);
            ASSERT_TRUE(turn.has_value());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The colours are fractions of alpha, so none exceeds it, as premultiplied
                    // pixels require. At x 10, y 20 alpha is 130 and the colours are 97, 65 and
                    // 43.
                    const std::uint32_t a = static_cast<std::uint32_t>((x * 7 + y * 3) & 0xff);
                    turn->row(y)[x] = (a << 24) | ((a * 3 / 4) << 16) | ((a / 2) << 8) | (a / 3);
                }
            turn->mark_dirty();
            // Copied before any glass is drawn, so that both ways start from the same background.
            canvas::Picture side = *turn;
            for (const sw::Pane& p : *panes)
                kelmer_materials::glass(*turn, glass, p.x, p.y, p.w, p.h, static_cast<float>(s), p.radius);
            sw::glass_panes(side, glass, *panes, static_cast<float>(s));
            // Both pictures are flushed before their rows are read directly.
            turn->flush();
            side.flush();
            int differing = 0;
            // Counts unequal rows, not pixels: each memcmp adds at most 1.
            for (int y = 0; y < h; ++y)
                differing += std::memcmp(turn->row(y), side.row(y), static_cast<std::size_t>(w) * 4) != 0;
            EXPECT_EQ(differing, 0) << "rows differ";
        }
    }
}

} // namespace
