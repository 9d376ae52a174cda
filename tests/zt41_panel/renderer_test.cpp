// The main panel renderer: layer rasterising and its caches, the wheel and
// rocker shading, change detection, damage and the composed frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/ultra.hpp"

namespace {

namespace render = zt41_panel::render;
namespace art = zt41_panel::art;
namespace controls = zt41_panel::controls;
namespace ultra = zt41_panel::ultra;
using canvas::Picture;

std::uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return (a << 24) | (r << 16) | (g << 8) | b; }

std::size_t row(std::string_view id) { return *controls::index(id); }

// The scene a fresh editor shows: values 0 but the pitch wheel's 0.5, the
// wheels centred and at rest, power on, the HI window open.
render::Scene scene() {
    render::Scene s;
    s.values[*controls::index("pitch_wheel")] = 0.5;
    s.wheels = {0.5, 0};
    s.power = true;
    s.opening.hi = 1;
    return s;
}

render::Renderer& clean() {
    static auto* r = new render::Renderer(render::Renderer::with_look(0, false, 1, 1));
    return *r;
}
render::Renderer& worn() {
    static auto* r = new render::Renderer(render::Renderer::with_look(1, false, 1, 1));
    return *r;
}

// Renders a scene after a reset scene, so that each case starts from the same frame.
void show(render::Renderer& r, const render::Scene& s) { r.render(s); }

std::tuple<unsigned, unsigned, unsigned> rgb_at(const Picture& p, int x, int y) {
    p.flush();
    const std::uint32_t w = p.pixel(x, y);
    return {canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w)};
}

TEST(Renderer, ChangeDetectionAndDamage) {
    render::Renderer r = render::Renderer::with_look(0, false, 1, 1);
    render::Scene s = scene();
    ASSERT_TRUE(r.render(s));
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0], (render::Damage{0, 0, r.frame().width(), r.frame().height()}));
    EXPECT_EQ(r.slot_count(), render::fixed_slots);
    EXPECT_FALSE(r.render(s));
    EXPECT_TRUE(r.damage().empty());

    // One knob: one layer rasterised, one rectangle.
    s.values[row("glide")] = 0.5;
    EXPECT_TRUE(r.render(s));
    EXPECT_EQ(r.rasterised(), 1u);
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0], (render::Damage{69, 553, 186, 672}));

    // Nine knobs far apart collapse into one rectangle; eight stay eight.
    const char* nine[] = {"mod_mix", "osc1_volume", "osc2_volume", "cutoff", "emphasis", "contour_amount", "volume", "entropy", "glide"};
    for (const char* id : nine) ASSERT_TRUE(controls::index(id).has_value()) << id;
    render::Scene eight = s;
    for (int k = 0; k < 8; ++k) eight.values[row(nine[k == 7 ? 8 : k])] = 0.9;
    EXPECT_TRUE(r.render(eight));
    EXPECT_EQ(r.damage().size(), 8u);
    render::Scene all = s;
    for (const char* id : nine) all.values[row(id)] = 0.7;
    EXPECT_TRUE(r.render(all));
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0], (render::Damage{69, 240, 2740, 1663}));

    // rescale: the same values change nothing; a new factor drops everything.
    r.rescale(1, 1);
    EXPECT_FALSE(r.render(all));
    r.rescale(1, 2);
    EXPECT_TRUE(r.render(all));
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0].x1, r.frame().width());
}

bool same_pixels(const Picture& a, const Picture& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    a.flush();
    b.flush();
    for (int y = 0; y < a.height(); ++y)
        if (!std::equal(a.row(y), a.row(y) + a.width(), b.row(y))) return false;
    return true;
}

// A background redrawn into the buffers of the last one (a new factor, the
// size unchanged) or after a change of size is the one a new renderer draws,
// and so is the frame composed on it, though the old frame held controls.
TEST(Renderer, RedrawnBackgroundMatchesAFreshOne) {
    render::Scene busy = scene();
    for (double& v : busy.values) v = 0.8;
    busy.overload = 1;
    for (const std::uint8_t look : {0, 1}) {
        render::Renderer r = render::Renderer::with_look(look, false, 0.5, 1);
        ASSERT_TRUE(r.render(busy));
        render::Renderer fresh = render::Renderer::with_look(look, false, 0.5, 2);
        r.rescale(0.5, 2);
        EXPECT_TRUE(same_pixels(r.background(), fresh.background())) << int{look};
        EXPECT_TRUE(same_pixels(r.frame(), fresh.background())) << int{look};
        // Smaller, then back: both drawn in the storage of the bigger buffers.
        r.rescale(0.25, 2);
        const render::Renderer quarter = render::Renderer::with_look(look, false, 0.25, 2);
        EXPECT_TRUE(same_pixels(r.background(), quarter.background())) << int{look};
        EXPECT_TRUE(same_pixels(r.frame(), quarter.background())) << int{look};
        r.rescale(0.5, 2);
        EXPECT_TRUE(same_pixels(r.background(), fresh.background())) << int{look};
        ASSERT_TRUE(r.render(busy));
        ASSERT_TRUE(fresh.render(busy));
        EXPECT_TRUE(same_pixels(r.frame(), fresh.frame())) << int{look};
    }
}

TEST(Renderer, FloatingSlots) {
    render::Renderer& r = clean();
    render::Scene s = scene();
    show(r, s);
    s.tip = render::Tip{"GLIDE", 126, 480};
    EXPECT_TRUE(r.render(s));
    ASSERT_EQ(r.slot_count(), render::fixed_slots + 1);
    const render::Slot& tip = r.slots()[render::fixed_slots];
    ASSERT_TRUE(tip.pixels);
    const render::Damage tip_rect{tip.x, tip.y, tip.x + tip.pixels->width(), tip.y + tip.pixels->height()};
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0], tip_rect);

    // The ring comes first: the tip moves to slot 62 and both are rasterised.
    s.ringed = row("cutoff");
    EXPECT_TRUE(r.render(s));
    EXPECT_EQ(r.slot_count(), render::fixed_slots + 2);
    EXPECT_EQ(r.rasterised(), 2u);
    const render::Slot& moved = r.slots()[render::fixed_slots + 1];
    ASSERT_TRUE(moved.pixels);
    EXPECT_EQ(moved.x, tip_rect.x0);
    Picture target = *Picture::make(r.frame().width(), r.frame().height());
    r.draw_floating(target);
    target.flush();
    // The tip is drawn over the ring.
    EXPECT_GT(canvas::alpha_of(target.pixel((tip_rect.x0 + tip_rect.x1) / 2, (tip_rect.y0 + tip_rect.y1) / 2)), 0u);

    // A row past the controls draws no ring; hiding the tip damages its rectangle
    // although nothing is rasterised.
    s.ringed = 55;
    s.tip.reset();
    EXPECT_TRUE(r.render(s));
    EXPECT_EQ(r.slot_count(), render::fixed_slots);
    s = scene();
    s.tip = render::Tip{"GLIDE", 126, 480};
    show(r, s);
    s.tip.reset();
    EXPECT_TRUE(r.render(s));
    EXPECT_EQ(r.rasterised(), 0u);
    ASSERT_EQ(r.damage().size(), 1u);
    EXPECT_EQ(r.damage()[0], tip_rect);
    Picture none = *Picture::make(4, 4);
    r.draw_floating(none); // nothing floating: nothing drawn
    none.flush();
    EXPECT_EQ(none.pixel(0, 0), 0u);
}

// The mean grey level of a rectangle of the frame.
double mean_grey(const Picture& p, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const auto [r, g, b] = rgb_at(p, x, y);
            sum += (r + g + b) / 3.0;
        }
    return sum / (w * h);
}

// The realistic power switch's two positions are told apart at a glance, as
// the clean look's are: the raised end is lit, the pressed end in shade (the
// lower end raised when on).
TEST(Renderer, WornPowerSwitchShowsItsPosition) {
    for (const bool on : {true, false}) {
        render::Scene s = scene();
        s.power = on;
        show(worn(), s);
        const double upper = mean_grey(worn().frame(), 3005, 650, 35, 55);
        const double lower = mean_grey(worn().frame(), 3005, 715, 35, 55);
        EXPECT_GT(on ? lower - upper : upper - lower, 20.0) << "on " << on << ": upper " << upper << ", lower " << lower;
    }
}

TEST(Renderer, CleanProbes) {
    render::Renderer& r = clean();
    using T = std::tuple<unsigned, unsigned, unsigned>;
    render::Scene s = scene();
    s.values[row("glide")] = 0.5;
    show(r, s);
    EXPECT_EQ(rgb_at(r.frame(), 126, 570), T(235, 230, 216));
    EXPECT_EQ(rgb_at(r.frame(), 3023, 556), T(236, 43, 28));
    EXPECT_EQ(rgb_at(r.frame(), 1764, 404), T(88, 35, 26));
    s.values[row("glide")] = 0;
    s.power = false;
    s.overload = 1;
    show(r, s);
    EXPECT_EQ(rgb_at(r.frame(), 106, 644), T(235, 230, 216));
    EXPECT_EQ(rgb_at(r.frame(), 3023, 556), T(76, 25, 20));
    EXPECT_EQ(rgb_at(r.frame(), 1764, 404), T(236, 43, 28));

    s = scene();
    s.opening = {};
    s.opening.lo = 1;
    show(r, s);
    EXPECT_EQ(rgb_at(r.frame(), 3023, 222), T(17, 17, 17));
    s.opening = {};
    s.opening.hi = 1;
    show(r, s);
    const auto [hr, hg, hb] = rgb_at(r.frame(), 3023, 222);
    EXPECT_NEAR(hr, 136, 3);
    EXPECT_NEAR(hg, 75, 3);
    EXPECT_NEAR(hb, 19, 3);
    s.opening = {};
    s.opening.ultra = 1;
    s.opening.level = 1;
    show(r, s);
    EXPECT_EQ(rgb_at(r.frame(), 3023, 222), T(60, 124, 255));
}

TEST(Renderer, Dimming) {
    render::Renderer& r = clean();
    render::Scene s = scene();
    const std::size_t fb = row("feedback");
    s.values[row("ext_on")] = 1;
    s.values[row("ext_volume")] = 1;
    const auto bright = r.layers(s)[fb];
    s.values[row("ext_on")] = 0;
    const auto dim = r.layers(s)[fb];
    EXPECT_EQ(dim.svg, "<g opacity='0.5'>" + bright.svg + "</g>");
    s.voices_inactive = true;
    EXPECT_EQ(worn().layers(s)[row("voices")].top, "<circle r='55' fill='#000' fill-opacity='0.5'/>");
}

TEST(Renderer, WornProbesAndWindow) {
    render::Renderer& r = worn();
    using T = std::tuple<unsigned, unsigned, unsigned>;
    render::Scene s = scene();
    show(r, s);
    EXPECT_EQ(rgb_at(r.frame(), 124, 1543), T(34, 34, 34));
    EXPECT_EQ(rgb_at(r.frame(), 246, 1647), T(34, 34, 34));
    // The QUALITY window's slot 59 is the worn front layer; the clean one is empty.
    EXPECT_FALSE(r.slots()[59].layer->sprites.empty());
    clean().render(s);
    const render::Slot& empty = clean().slots()[59];
    ASSERT_TRUE(empty.pixels);
    EXPECT_EQ(empty.pixels->width(), 1);
    EXPECT_EQ(empty.pixels->height(), 1);
}

// ---- Rasterising -------------------------------------------------------------

art::Layer at(double x, double y, art::Bounds b) {
    art::Layer l;
    l.anchor = {x, y};
    l.bounds = b;
    return l;
}

TEST(Rasterise, RectangleSpritesAndFailures) {
    render::Renderer& r = clean();
    // Bounds all 0: a 1 x 1 buffer at the anchor's pixel.
    auto one = r.rasterise(at(10.5, 20.5, {}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->x, 10);
    EXPECT_EQ(one->y, 20);
    EXPECT_EQ(one->pixels.width(), 1);

    // An empty svg and one sprite: the buffer covers the bounds with the sprite.
    art::Layer l = at(100, 100, {-20, -10, 20, 10});
    art::Sprite sp;
    sp.w = 30;
    sp.h = 10;
    sp.part = zt41_panel::skin::Kind::BlueRocker;
    l.sprites.push_back(sp);
    auto plain = r.rasterise(l);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->pixels.width(), 40);
    EXPECT_EQ(plain->pixels.height(), 20);
    plain->pixels.flush();
    EXPECT_EQ(canvas::alpha_of(plain->pixels.pixel(20, 10)), 255u);
    EXPECT_EQ(canvas::alpha_of(plain->pixels.pixel(1, 1)), 0u);

    // flip_x mirrors the picture about its centre.
    l.sprites[0].flip_x = true;
    auto flipped = r.rasterise(l);
    ASSERT_TRUE(flipped);
    flipped->pixels.flush();
    int differ = 0;
    for (int y = 6; y < 14; ++y)
        for (int x = 6; x < 34; ++x) {
            const std::uint32_t a = plain->pixels.pixel(x, y), b = flipped->pixels.pixel(39 - x, y);
            differ += std::abs(int(canvas::red_of(a)) - int(canvas::red_of(b))) > 12;
        }
    EXPECT_LT(differ, 8);

    // A malformed top leaves no pixels although svg was valid.
    art::Layer bad = at(100, 100, {-10, -10, 10, 10});
    bad.svg = "<rect x='-5' y='-5' width='10' height='10' fill='#f00'/>";
    EXPECT_TRUE(r.rasterise(bad));
    bad.top = "<rect";
    EXPECT_FALSE(r.rasterise(bad));
}

TEST(Rasterise, LightsAndOverlays) {
    render::Renderer& r = clean();
    art::Layer l = at(200, 200, {-90, -90, 90, 90});
    l.lights.push_back({1, 1.5, ultra::Glow{true, 2}});
    auto full = r.rasterise(l);
    l.lights[0].opacity = 1;
    auto one = r.rasterise(l);
    ASSERT_TRUE(full && one);
    full->pixels.flush();
    one->pixels.flush();
    EXPECT_EQ(full->pixels.pixel(90, 90 - 54), one->pixels.pixel(90, 90 - 54));
    EXPECT_GT(canvas::alpha_of(one->pixels.pixel(90, 90 - 54)), 0u);
    l.lights[0] = {1.2, -0.2, ultra::Glow{true, 2}};
    auto none = r.rasterise(l);
    ASSERT_TRUE(none);
    none->pixels.flush();
    for (int y = 0; y < 180; y += 7)
        for (int x = 0; x < 180; x += 7) ASSERT_EQ(none->pixels.pixel(x, y), 0u);

    // Blend 7 composites as multiply (2).
    art::Layer base = at(50, 50, {-10, -10, 10, 10});
    base.svg = "<rect x='-10' y='-10' width='20' height='20' fill='#80c0ff'/>";
    base.overlays.push_back({"<rect x='-10' y='-10' width='20' height='20' fill='#808080'/>", 7});
    auto seven = r.rasterise(base);
    base.overlays[0].blend = 2;
    auto multiply = r.rasterise(base);
    base.overlays[0].blend = 0;
    auto normal = r.rasterise(base);
    ASSERT_TRUE(seven && multiply && normal);
    seven->pixels.flush();
    multiply->pixels.flush();
    normal->pixels.flush();
    EXPECT_EQ(seven->pixels.pixel(10, 10), multiply->pixels.pixel(10, 10));
    EXPECT_NE(seven->pixels.pixel(10, 10), normal->pixels.pixel(10, 10));
}

TEST(Rasterise, PlacedCacheEvictsLeastRecentlyUsed) {
    render::Renderer r = render::Renderer::with_look(0, false, 0.25, 1);
    const auto sprite_layer = [](double angle) {
        art::Layer l = at(100, 100, {-40, -40, 40, 40});
        art::Sprite sp;
        sp.w = sp.h = 40;
        sp.angle = angle;
        sp.part = zt41_panel::skin::Kind::Screw;
        l.sprites.push_back(sp);
        return l;
    };
    ASSERT_TRUE(r.rasterise(sprite_layer(1)));
    const std::size_t one = r.placed_bytes();
    r.bound_placed(3 * one);
    ASSERT_TRUE(r.rasterise(sprite_layer(2)));
    ASSERT_TRUE(r.rasterise(sprite_layer(3)));
    ASSERT_TRUE(r.rasterise(sprite_layer(1))); // a hit renews angle 1
    EXPECT_EQ(r.placed_count(), 3u);
    ASSERT_TRUE(r.rasterise(sprite_layer(4))); // evicts angle 2, the oldest
    EXPECT_EQ(r.placed_count(), 3u);
    const std::uint64_t before = r.clock();
    ASSERT_TRUE(r.rasterise(sprite_layer(1)));
    ASSERT_TRUE(r.rasterise(sprite_layer(3)));
    EXPECT_EQ(r.placed_count(), 3u); // both were still held
    EXPECT_EQ(r.clock(), before + 2);
    // One placement larger than the bound alone empties the cache and stays.
    r.bound_placed(one / 2);
    ASSERT_TRUE(r.rasterise(sprite_layer(5)));
    EXPECT_EQ(r.placed_count(), 1u);
}

// ---- Shading ---------------------------------------------------------------

Picture filled(int w, int h, std::uint32_t word) {
    Picture p = *Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.row(y)[x] = word;
    p.mark_dirty();
    return p;
}

TEST(Shading, WheelMarksAndMask) {
    const std::uint32_t grey = rgba(100, 100, 100, 255);
    const double s = 1, cx = 60, cy = 130;
    const auto at_units = [&](const Picture& p, double u, double v) {
        return p.pixel(static_cast<int>(cx + u * s), static_cast<int>(cy + v * s));
    };
    Picture line = filled(120, 260, grey);
    render::shade_wheel(line, cx, cy, s, 0, false);
    EXPECT_EQ(at_units(line, 0, 0), rgba(34, 34, 34, 255));
    EXPECT_NE(at_units(line, 0, 6), rgba(34, 34, 34, 255));
    EXPECT_NE(at_units(line, -30, 110), grey);  // inside the rounded corner
    EXPECT_EQ(at_units(line, -41, 116), grey);  // outside it
    Picture moved = filled(120, 260, grey);
    render::shade_wheel(moved, cx, cy, s, 20, false);
    const double v20 = 147 * std::sin(-20 * std::numbers::pi / 180);
    EXPECT_EQ(at_units(moved, 0, v20), rgba(34, 34, 34, 255));
    EXPECT_NE(at_units(moved, 0, 0), rgba(34, 34, 34, 255));

    Picture dot = filled(120, 260, grey);
    render::shade_wheel(dot, cx, cy, s, 7, true);
    EXPECT_EQ(at_units(dot, 0, 0), rgba(34, 34, 34, 255));
    Picture hidden = filled(120, 260, grey);
    render::shade_wheel(hidden, cx, cy, s, -173, true);
    EXPECT_NE(at_units(hidden, 0, 0), rgba(34, 34, 34, 255));
}

// The table-driven light encoding is the power itself: a dense sweep, and the
// neighbourhood of every level's start, where the power's rounding decides.
TEST(Shading, EncodedLightIsThePowerRounded) {
    const auto direct = [](double x) {
        const double r = std::round(255 * std::pow(x, 0.45454545454545453));
        return r >= 255.0 ? 255u : r > 0.0 ? static_cast<std::uint32_t>(r) : 0u;
    };
    std::vector<double> xs{0.0, -0.0, 1.0, 5e-324, 1e-300, std::nextafter(1.0, 0.0)};
    for (int i = 0; i <= 400000; ++i) xs.push_back(i / 400000.0);
    // Each 1/4096 step and its neighbours: where a lookup by x·4096 changes.
    for (int i = 0; i <= 4096; ++i)
        for (const double x : {i / 4096.0, std::nextafter(i / 4096.0, 0.0), std::nextafter(i / 4096.0, 2.0)})
            xs.push_back(x);
    for (std::uint32_t n = 1; n < 256; ++n) {
        // Where level n starts, found from the formula itself by bisection.
        double lo = 0, hi = 1;
        for (int k = 0; k < 200 && std::nextafter(lo, 1.0) < hi; ++k) {
            const double mid = lo + (hi - lo) / 2;
            (direct(mid) >= n ? hi : lo) = mid;
        }
        double x = hi;
        for (int k = 0; k < 40; ++k) x = std::nextafter(x, 0.0);
        for (int k = 0; k < 80; ++k, x = std::nextafter(x, 1.0)) xs.push_back(x);
        xs.push_back(hi * (1 + 2e-9));
        xs.push_back(hi * (1 - 2e-9));
    }
    for (const double x : xs) ASSERT_EQ(render::encoded(x), direct(x)) << x;
}

TEST(Shading, RockerRelightsWithinAlpha) {
    Picture p = filled(140, 80, rgba(120, 110, 100, 200));
    p.row(40)[80] = 0; // a transparent pixel inside the cap
    p.mark_dirty();
    const art::RockerShade cap{100, 40, 0, false};
    render::shade_rocker(p, 70, 40, 1, cap);
    p.flush();
    EXPECT_EQ(p.pixel(80, 40), 0u);
    const std::uint32_t mid = p.pixel(69, 39); // along, across near 0: nearly flat
    EXPECT_NEAR(int(canvas::red_of(mid)), 120, 10); // 1.015 x diffuse and a faint highlight
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 140; ++x) {
            const std::uint32_t w = p.pixel(x, y);
            ASSERT_LE(canvas::red_of(w), canvas::alpha_of(w));
            ASSERT_LE(canvas::green_of(w), canvas::alpha_of(w));
            ASSERT_LE(canvas::blue_of(w), canvas::alpha_of(w));
        }
    // The raised end is lit differently from the flat end.
    EXPECT_NE(p.pixel(100, 40), p.pixel(40, 40));
}

TEST(Shading, IrisDrawnMatchesTheCleanAperture) {
    render::Renderer& r = clean();
    // Progress giving iris 0.3 (the window is opening, pop 0).
    double lo = 0.04, hi = 0.44;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (ultra::look(mid).iris < 0.3 ? lo : hi) = mid;
    }
    ultra::Opening o;
    o.hi = lo;
    const art::Layer svg = ultra::ultra(o);
    art::Layer drawn = at(ultra::centre_x, ultra::centre_y, svg.bounds);
    drawn.drawn.emplace_back(std::in_place_type<ultra::Iris>, ultra::look(lo).iris);
    auto a = r.rasterise(svg);
    auto b = r.rasterise(drawn);
    ASSERT_TRUE(a && b);
    a->pixels.flush();
    b->pixels.flush();
    int worst = 0;
    for (int y = 0; y < a->pixels.height(); ++y)
        for (int x = 0; x < a->pixels.width(); ++x) {
            if (std::hypot(x + 0.5 - 88, y + 0.5 - 88) > 47) continue;
            const std::uint32_t p = a->pixels.pixel(x, y), q = b->pixels.pixel(x, y);
            for (int sh : {0, 8, 16, 24}) worst = std::max(worst, std::abs(int((p >> sh) & 255) - int((q >> sh) & 255)));
        }
    EXPECT_LE(worst, 24);
}

} // namespace

namespace {

// A layer's piece of SVG as the renderer draws it: translated to the anchor,
// in a document over the layer's pixel rectangle at scale 1.
Picture drawn(const art::Layer& l, const std::string& text, bool all_definitions) {
    const double x0 = std::floor(l.anchor.x + l.bounds.x0), y0 = std::floor(l.anchor.y + l.bounds.y0);
    const int w = std::max(static_cast<int>(std::ceil(l.anchor.x + l.bounds.x1) - x0), 1);
    const int h = std::max(static_cast<int>(std::ceil(l.anchor.y + l.bounds.y1) - y0), 1);
    std::string body;
    art::write(body, "<g transform='translate({} {})'>{}</g>", l.anchor.x, l.anchor.y, text);
    const art::View view{x0, y0, static_cast<double>(w), static_cast<double>(h)};
    const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
    const std::string doc = all_definitions ? art::document(view, uw, uh, body)
                                            : art::document_with(view, uw, uh, render::definitions_for(body), body);
    static const auto* fonts = new zt41_panel::fonts::Fonts;
    Picture out = *Picture::make(w, h);
    if (auto parsed = canvas::svg::Document::parse(doc, fonts->database(), zt41_panel::fonts::family))
        parsed->render(out);
    out.flush();
    return out;
}

} // namespace

TEST(Rasterise, DefinitionsForTakesWhatTheBodyRefersTo) {
    EXPECT_EQ(render::definitions_for("<circle r='3' fill='#000'/>"), "");
    EXPECT_EQ(render::definitions_for("<circle r='3' fill='url(#no-such)'/>"), "");
    const std::string skirt = render::definitions_for("<path d='M 0 0 L 1 1' fill='url(#skirt)'/>");
    EXPECT_TRUE(skirt.starts_with("<defs><radialGradient id='skirt'")) << skirt;
    EXPECT_TRUE(skirt.ends_with("</radialGradient></defs>")) << skirt;
    const std::string two = render::definitions_for("<rect fill='url(#ivory)'/><rect fill=\"url(#cap)\"/>");
    // Shared order is kept: cap comes before ivory in the block.
    EXPECT_LT(two.find("id='cap'"), two.find("id='ivory'"));
    EXPECT_EQ(two.find("id='skirt'"), std::string::npos);
}

// Every value at its end, lamps and window changed, dimming, ring and tip.
render::Scene busy_scene() {
    render::Scene busy = scene();
    for (double& v : busy.values) v = 1;
    busy.wheels = {0.8, 0.6};
    busy.power = false;
    busy.overload = 1;
    busy.opening = {};
    busy.opening.ultra = 1;
    busy.opening.level = 0.7;
    busy.opening.ultra_time = 3;
    busy.double_inactive = busy.voices_inactive = true;
    busy.ringed = row("cutoff");
    busy.tip = render::Tip{"CUTOFF", 1900, 500};
    return busy;
}

// Leaving out the definitions a layer does not refer to changes no pixel:
// every piece of SVG of every layer of both looks, in a quiet and a busy scene.
TEST(Rasterise, ReferencedDefinitionsDrawTheSamePixels) {
    const render::Scene busy = busy_scene();
    for (render::Renderer* r : {&clean(), &worn()})
        for (const render::Scene& s : {scene(), busy}) {
            const std::vector<art::Layer> layers = r->layers(s);
            for (std::size_t i = 0; i < layers.size(); ++i) {
                const art::Layer& l = layers[i];
                std::vector<std::string> texts{l.svg, l.top};
                for (const art::Overlay& o : l.overlays) texts.push_back(o.svg);
                for (const art::Light& light : l.lights) texts.push_back(light.glow.svg());
                for (const std::string& t : texts) {
                    if (t.empty()) continue;
                    const Picture all = drawn(l, t, true), some = drawn(l, t, false);
                    ASSERT_TRUE(std::ranges::equal(all.words(), some.words()))
                        << "look " << int(r->look()) << " slot " << i << ": " << t.substr(0, 120);
                }
            }
        }
}

namespace {

// Frames built step by step, with switches coming back to forms kept from
// earlier frames and rectangles rebuilt piecewise, equal a fresh renderer's
// frame of the last scene; the kept layers stay within their bound.
TEST(Renderer, StepByStepEqualsFresh) {
    render::Scene half = scene();
    for (const std::string_view id : {"osc1_range", "osc2_waveform", "osc1_on", "osc_mod", "noise_type", "a440",
                                      "cutoff", "glide", "mod_wheel"})
        half.values[row(id)] = 0.5;
    half.power = false;
    half.ringed = row("glide");
    render::Scene back = busy_scene();
    for (std::size_t i = 0; i < back.values.size(); i += 3) back.values[i] = 0;
    back.values[row("pitch_wheel")] = 0.25;
    back.tip.reset();
    back.double_inactive = false;
    for (const std::uint8_t look : {0, 1}) {
        render::Renderer r = render::Renderer::with_look(look, false, 1, 1);
        for (const render::Scene& s : {scene(), busy_scene(), half, scene(), busy_scene(), back}) r.render(s);
        EXPECT_GT(r.snapshot_count(), 0u);
        EXPECT_LE(r.snapshot_bytes(), render::Renderer::snapshot_bound);
        render::Renderer fresh = render::Renderer::with_look(look, false, 1, 1);
        fresh.render(back);
        r.frame().flush();
        fresh.frame().flush();
        EXPECT_TRUE(std::ranges::equal(r.frame().words(), fresh.frame().words())) << "look " << int(look);
    }
}

} // namespace
