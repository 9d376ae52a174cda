// The pixel routines of the panel's compositing and the clean background.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>
#include <limits>
#include <span>
#include <tuple>
#include <vector>

#include "canvas/picture.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/skin.hpp"

namespace {

namespace render = zt41_panel::render;
using canvas::Picture;

Picture solid(int w, int h, std::uint32_t word) {
    Picture p = *Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.row(y)[x] = word;
    p.mark_dirty();
    return p;
}

std::uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return (a << 24) | (r << 16) | (g << 8) | b; }

TEST(RenderPut, OpacityRoundsToOneByte) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::uint32_t black = rgba(0, 0, 0, 255), white = rgba(255, 255, 255, 255);
    struct Case {
        std::uint32_t source;
        float opacity;
        std::uint32_t result;
    };
    const Case cases[] = {
        {white, 0.0f, black},       {white, -1.0f, black},     {white, 0.0019f, black}, // a rounds to 0
        {white, nan, black},        {white, 0.0021f, rgba(1, 1, 1, 255)},               // a = 1
        {white, 0.5f, rgba(128, 128, 128, 255)},                                         // a = 128
        {white, 2.0f, white},       {white, INFINITY, white},
        {rgba(10, 20, 30, 40), 1.0f, rgba(10, 20, 30, 255)},                             // 215/255 of black kept
        {0, 1.0f, black},           {rgba(100, 0, 0, 100), 0.5f, rgba(50, 0, 0, 255)},
    };
    for (const Case& c : cases) {
        Picture target = solid(2, 2, black);
        render::put(target, solid(1, 1, c.source), 1, 1, c.opacity);
        EXPECT_EQ(target.pixel(1, 1), c.result) << c.opacity << " " << std::hex << c.source;
        EXPECT_EQ(target.pixel(0, 0), black);
    }
    // Below full opacity over a transparent target: div255(a * channel) exactly.
    Picture clear = *Picture::make(1, 1);
    render::put(clear, solid(1, 1, rgba(200, 100, 50, 200)), 0, 0, 0.3f); // a = 77
    EXPECT_EQ(clear.pixel(0, 0), rgba(60, 30, 15, 60));
}

TEST(RenderPut, OnlyTheOverlapIsDrawn) {
    const std::uint32_t red = rgba(255, 0, 0, 255);
    Picture target = *Picture::make(4, 3);
    render::put(target, solid(3, 3, red), -2, -1, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(target.pixel(x, y), (x < 1 && y < 2) ? red : 0u) << x << "," << y;
    for (const auto& [x, y] : {std::pair{4, 0}, std::pair{0, 3}, std::pair{-3, 0}, std::pair{0, -3},
                               std::pair{std::numeric_limits<int>::max(), 0}, std::pair{std::numeric_limits<int>::min(), 0}})
        render::put(target, solid(3, 3, rgba(0, 0, 255, 255)), x, y, 1);
    EXPECT_EQ(target.pixel(0, 0), red);
    EXPECT_EQ(target.pixel(2, 2), 0u);
}

TEST(RenderWorn, PrintDarkensByTheSurfaceUnderIt) {
    struct Case {
        std::uint32_t wear;
        std::uint32_t print, result;
    };
    const Case cases[] = {
        {rgba(120, 120, 120, 255), rgba(200, 100, 10, 255), rgba(180, 90, 9, 255)}, // uniform: 0.9
        {rgba(0, 0, 0, 255), rgba(200, 100, 10, 255), rgba(148, 74, 7, 255)},       // black: mean 1, 0.74
        {rgba(120, 120, 120, 255), 0, 0},                                           // transparent: untouched
        {rgba(120, 120, 120, 255), rgba(100, 100, 100, 100), rgba(90, 90, 90, 100)},
    };
    for (const Case& c : cases) {
        Picture print = solid(5, 4, c.print);
        render::worn_into(print, solid(5, 4, c.wear));
        EXPECT_EQ(print.pixel(3, 2), c.result) << std::hex << c.wear << " " << c.print;
    }
    // A brighter patch keeps up to all of the print, a darker one down to 74%.
    Picture wear = solid(200, 1, rgba(100, 100, 100, 255));
    wear.row(0)[1] = rgba(255, 255, 255, 255);
    wear.row(0)[2] = rgba(10, 10, 10, 255);
    wear.mark_dirty();
    Picture print = solid(200, 1, rgba(200, 200, 200, 255));
    render::worn_into(print, wear);
    EXPECT_EQ(print.pixel(1, 0), rgba(200, 200, 200, 255));
    EXPECT_EQ(print.pixel(2, 0), rgba(148, 148, 148, 255));
    // Buffers of different widths pair pixel index with pixel index.
    Picture narrow = solid(4, 3, rgba(200, 200, 200, 255));
    Picture wide = solid(6, 2, rgba(100, 100, 100, 255));
    wide.row(0)[5] = rgba(0, 0, 0, 255);
    wide.mark_dirty();
    render::worn_into(narrow, wide);
    EXPECT_EQ(narrow.pixel(1, 1), rgba(148, 148, 148, 255)); // index 5
    EXPECT_EQ(narrow.pixel(0, 1), rgba(180, 180, 180, 255));
    EXPECT_EQ(narrow.pixel(3, 2), rgba(180, 180, 180, 255)); // index 11, the last pair
    // An empty wear picture leaves nothing to darken.
    Picture untouched = solid(2, 2, rgba(200, 200, 200, 255));
    render::worn_into(untouched, Picture{});
    EXPECT_EQ(untouched.pixel(1, 1), rgba(200, 200, 200, 255));
}

// A print buffer that could not be made skips the print: the background keeps
// its surface and the process goes on; with a buffer the print is laid over it.
TEST(RenderWorn, APrintBufferThatCannotBeMadeSkipsThePrint) {
    static const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
    constexpr double s = 0.1;
    const render::Size size = render::background_size(s);
    const std::uint32_t surface = rgba(29, 27, 26, 255);
    Picture background = solid(size.width, size.height, surface);
    std::expected<Picture, std::string> none = std::unexpected("out of memory");
    EXPECT_FALSE(render::worn_print(background, none, false, layout, fonts, s));
    bool untouched = true;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) untouched = untouched && background.pixel(x, y) == surface;
    EXPECT_TRUE(untouched);
    std::expected<Picture, std::string> print = Picture::make(size.width, size.height);
    ASSERT_TRUE(print.has_value());
    EXPECT_TRUE(render::worn_print(background, print, true, layout, fonts, s));
    bool printed = false;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) printed = printed || background.pixel(x, y) != surface;
    EXPECT_TRUE(printed);
}

TEST(RenderWorn, FalloffKeepsAlphaAndCapsChannels) {
    Picture p = solid(311, 178, rgba(250, 250, 250, 250));
    render::falloff(p, 0.1);
    // Brightest near the top a fifth of the way across: capped at 255 but alpha kept.
    EXPECT_EQ(p.pixel(62, 0), rgba(255, 255, 255, 250));
    // Far from it: 0.84 + a little.
    const std::uint32_t corner = p.pixel(310, 177);
    EXPECT_EQ(canvas::alpha_of(corner), 250);
    EXPECT_NEAR(canvas::red_of(corner), 250 * 0.84, 4);
}

TEST(RenderGrip, FourStrokesInTheCorner) {
    Picture p = *Picture::make(1000, 600);
    render::compact_grip(p, 1);
    p.flush();
    struct Case {
        int x, y;
        bool drawn;
    };
    const Case cases[] = {
        {991, 591, true},  {988, 594, true},  {994, 588, true}, // i = 1, (987,595)-(995,587)
        {979, 579, true},  {964, 594, true},                    // i = 4, (963,595)-(995,563)
        {988, 589, false},                                      // between strokes 1 and 2
        {958, 599, false}, {999, 559, false},                   // beyond the ends
        {500, 300, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canvas::alpha_of(p.pixel(c.x, c.y)) > 0, c.drawn) << c.x << "," << c.y;
    EXPECT_LE(canvas::alpha_of(p.pixel(991, 591)), 166);
}

TEST(RenderFill, TiledPictureAndEmptyRectangles) {
    Picture tile = solid(2, 2, rgba(0, 255, 0, 255));
    for (const auto& [w, h] : {std::pair{0.0, 5.0}, std::pair{5.0, -1.0}, std::pair{std::nan(""), 5.0},
                               std::pair{5.0, double(INFINITY)}}) {
        Picture target = *Picture::make(8, 8);
        render::fill(target, tile, 1, 1, w, h, {});
        target.flush();
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(target.pixel(x, y), 0u);
    }
    Picture target = *Picture::make(8, 8);
    render::fill(target, tile, 2, 2, 4, 4, canvas::Transform::scale(3));
    target.flush();
    EXPECT_EQ(target.pixel(3, 3), rgba(0, 255, 0, 255));
    EXPECT_EQ(target.pixel(1, 1), 0u);
}

// A picture of opaque pseudo-random colours (grey: every channel equal).
Picture noise(int w, int h, bool grey, std::uint32_t seed) {
    Picture p = *Picture::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const unsigned r = seed >> 24, g = grey ? r : (seed >> 16) & 0xff, b = grey ? r : (seed >> 8) & 0xff;
            p.row(y)[x] = rgba(r, g, b, 255);
        }
    p.mark_dirty();
    return p;
}

// The largest channel difference of two pictures of one size, and how many
// pixels differ at all.
std::pair<int, int> difference(const Picture& a, const Picture& b) {
    a.flush();
    b.flush();
    int worst = 0, differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const std::uint32_t p = a.pixel(x, y), q = b.pixel(x, y);
            int d = 0;
            for (int sh = 0; sh < 32; sh += 8) d = std::max(d, std::abs(int((p >> sh) & 0xff) - int((q >> sh) & 0xff)));
            worst = std::max(worst, d);
            differing += d != 0;
        }
    return {worst, differing};
}

struct FillCase {
    const Picture* picture;
    canvas::Transform t;
    double x, y, w, h;
};

// The direct fill of the worn face against the rasteriser's: the same kernel
// and phases, differing by rounding only. On pictures of pure noise (the
// hardest case) no channel differs by more than 3 levels; on the built-in
// walnut and grain with the background's own transforms by more than 1, in
// under 2 % of the pixels. The cases cover upscaling and downscaling (short,
// long and unusual kernels), colour and grey pictures, mirrored edges crossed
// many times, and rectangles whose edges cover pixels in part.
TEST(RenderFill, ResampledMatchesTheRasteriser) {
    const Picture colour = noise(23, 17, false, 7), grey = noise(31, 29, true, 11);
    const FillCase noisy[] = {
        {&colour, canvas::Transform::translate(3, -40) * canvas::Transform::scale(3.1f, 1.41f), 0, 0, 200, 90},
        {&colour, canvas::Transform::translate(0, -10) * canvas::Transform::scale(2.22f, 1.01f), 0.5, 3.25, 199, 80.5},
        {&grey, canvas::Transform::translate(0, 13) * canvas::Transform::scale(0.625f), 0, 13, 200, 77},
        {&grey, canvas::Transform::translate(160.4f, 5) * canvas::Transform::scale(0.3f), 2, 5, 190.25, 70},
        {&colour, canvas::Transform::translate(-7, 2) * canvas::Transform::scale(1.37f, 0.81f), 0, 0, 200, 90},
    };
    const auto pictures = zt41_panel::skin::Pictures::load();
    const Picture& walnut = pictures.walnut();
    const Picture& face = pictures.face();
    std::vector<FillCase> real;
    for (const float s : {1.0f, 1.37f}) {
        // The background's transforms, shifted so that a 200 x 90 target shows
        // a piece of the strip, the grain's tile edge included.
        const float k = 3108.0f * s / static_cast<float>(walnut.width()), ky = k / 2.2f;
        const float f = 640.0f * s / static_cast<float>(face.width());
        real.push_back({&walnut, canvas::Transform::translate(-1500, -40.0f * ky - 20) * canvas::Transform::scale(k, ky), 0,
                        0, 200, 90});
        real.push_back({&face, canvas::Transform::translate(-640.0f * s + 100, -30) * canvas::Transform::scale(f), 0, 0.5,
                        200, 89});
    }
    const auto check = [](const std::span<const FillCase> cases, int worst_allowed, int differing_allowed) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const FillCase& c = cases[i];
            Picture a = solid(200, 90, rgba(29, 27, 26, 255)), b = a;
            render::fill(a, *c.picture, c.x, c.y, c.w, c.h, c.t);
            ASSERT_TRUE(render::fill_resampled(b, *c.picture, c.x, c.y, c.w, c.h, c.t)) << "case " << i;
            const auto [worst, differing] = difference(a, b);
            EXPECT_LE(worst, worst_allowed) << "case " << i;
            EXPECT_LT(differing, differing_allowed) << "case " << i;
        }
    };
    check(noisy, 3, 200 * 90 / 4);
    check(real, 1, 200 * 90 / 50);
}

TEST(RenderFill, ResampledRefusesWhatItDoesNotModel) {
    const Picture opaque = noise(8, 8, false, 5);
    Picture clear = opaque;
    clear.row(3)[4] = rgba(10, 10, 10, 128);
    clear.mark_dirty();
    const canvas::Transform scaled = canvas::Transform::scale(2.5);
    struct Case {
        const Picture* picture;
        canvas::Transform t;
        double x, y, w, h;
    };
    const Case cases[] = {
        {&opaque, canvas::Transform::rotate(10) * scaled, 0, 0, 20, 20}, // turned
        {&clear, scaled, 0, 0, 20, 20},                                  // not opaque
        {&opaque, scaled, -2, 0, 20, 20},                                // outside the target
        {&opaque, scaled, 0, 0, 40, 20},
        {&opaque, scaled, 0, 0, 0.5, 20}, // no whole pixel
        {&opaque, scaled, 0, 0, std::nan(""), 20},
        {&opaque, canvas::Transform::scale(1, 2), 0, 0, 20, 20}, // a side at scale 1
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Picture target = *Picture::make(30, 30);
        EXPECT_FALSE(render::fill_resampled(target, *cases[i].picture, cases[i].x, cases[i].y, cases[i].w, cases[i].h,
                                            cases[i].t))
            << "case " << i;
        target.flush();
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 30; ++x) ASSERT_EQ(target.pixel(x, y), 0u) << "case " << i;
    }
}

TEST(RenderBackground, CleanFaceColours) {
    const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
    struct Probe {
        int x, y;
        std::uint32_t colour;
    };
    const Picture one = render::background(0, layout, 1, fonts, nullptr);
    EXPECT_EQ(one.width(), 3108);
    EXPECT_EQ(one.height(), 1775);
    one.flush();
    const Probe probes[] = {
        {1700, 880, rgba(29, 27, 26, 255)},   // panel
        {1121, 500, rgba(235, 230, 216, 255)}, // divider
        {155, 112, rgba(42, 38, 34, 255)},    // screw
        {779, 1377, rgba(11, 10, 9, 255)},    // readout well
        {673, 1153, rgba(7, 6, 5, 255)},      // mode well
        {1362, 980, rgba(5, 5, 4, 255)},      // name well
    };
    for (const Probe& p : probes) EXPECT_EQ(one.pixel(p.x, p.y), p.colour) << p.x << "," << p.y;
    const Picture half = render::background(0, layout, 0.5, fonts, nullptr);
    EXPECT_EQ(half.width(), 1554);
    EXPECT_EQ(half.height(), 888);
    half.flush();
    EXPECT_EQ(half.pixel(850, 440), probes[0].colour);
    EXPECT_EQ(half.pixel(560, 250), probes[1].colour);
    // A scale that is not a number draws at 1.
    EXPECT_EQ(render::background_size(std::nan("")).width, 3108);
}

TEST(RenderBackground, WornFaceDrawsItsPictures) {
    const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
    const Picture walnut = solid(14, 8, rgba(200, 20, 10, 255));
    const Picture face = solid(16, 16, rgba(40, 40, 40, 255));
    std::vector<Picture> parts; // kept alive: `part` hands out references
    parts.reserve(32);
    std::vector<std::tuple<unsigned, unsigned, unsigned>> asked;
    render::Materials m;
    m.walnut = &walnut;
    m.face = &face;
    m.part = [&](zt41_panel::skin::Kind kind, std::uint32_t w, std::uint32_t h) -> const Picture& {
        asked.emplace_back(static_cast<unsigned>(kind), w, h);
        parts.push_back(solid(static_cast<int>(w), static_cast<int>(h), rgba(0, 0, 250, 255)));
        return parts.back();
    };
    const Picture bg = render::background(1, layout, 0.5, fonts, &m);
    bg.flush();
    // Four top screws of 14 units and ten cheek screws of 10, then the jacks:
    // 2 (22 + 6) with nuts, 2 * 1.12 * 34 without.
    ASSERT_EQ(asked.size(), 17u);
    EXPECT_EQ(asked[0], std::make_tuple(10u, 7u, 7u));
    EXPECT_EQ(asked[4], std::make_tuple(10u, 5u, 5u));
    EXPECT_EQ(asked[14], std::make_tuple(9u, 28u, 28u));
    EXPECT_EQ(asked[16], std::make_tuple(9u, 38u, 38u));
    const std::uint32_t wood = bg.pixel(750, 30), panel = bg.pixel(850, 440);
    EXPECT_GT(canvas::red_of(wood), 4 * canvas::green_of(wood)); // walnut in the top strip
    EXPECT_EQ(canvas::red_of(panel), canvas::blue_of(panel));     // grain over the face
    const std::uint32_t phones = bg.pixel(1427, 355), screw = bg.pixel(77, 54);
    EXPECT_GT(canvas::blue_of(phones), 200);
    EXPECT_GT(canvas::blue_of(screw), 200);
    EXPECT_EQ(canvas::alpha_of(bg.pixel(0, 0)), 255);
}

TEST(RenderBackground, WholeFaceDocumentThatDoesNotParseDrawsNothing) {
    const zt41_panel::fonts::Fonts fonts;
    Picture p = *Picture::make(31, 18);
    EXPECT_FALSE(render::whole_face(p, "<rect", fonts, 0.01));
    EXPECT_TRUE(render::whole_face(p, "<rect x='0' y='0' width='3108' height='1775' fill='#ff0000'/>", fonts, 0.01));
    p.flush();
    EXPECT_EQ(p.pixel(30, 16), rgba(255, 0, 0, 255)); // the face is 17.75 pixels high
}

} // namespace
