/*
 * Draws on small premultiplied ARGB pictures and compares single pixels with values worked out by
 * hand, for discs, cap widening, resampling, path fills, placed pictures, glow and lighting. Each
 * test builds its own pictures, so none depends on another having run. Tests that write through
 * row() call mark_dirty() before handing the picture on. The glow and lighting tests take their
 * expected bytes from the shared colour tables, so they check the mixing and not the tables
 * themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "canvas/picture.hpp"
#include "kelmer_materials/discs.hpp"
#include "kelmer_materials/glow.hpp"
#include "kelmer_materials/lighting.hpp"
#include "kelmer_materials/paint.hpp"
#include "kelmer_materials/tables.hpp"

namespace {

namespace km = kelmer_materials;

canvas::Picture picture(int w, int h) { return *canvas::Picture::make(w, h); }

std::uint32_t word(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Alpha is the top byte. Widening to 32 bits comes before the shift because a byte promoted to
    // int could overflow when moved up 24 places.
    return std::uint32_t{a} << 24 | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
}

bool all_zero(const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t c) { return c == 0; });
}

TEST(Discs, SmallDotsCarryTheirTrueArea) {
    auto p = picture(5, 5);
    std::vector<std::uint8_t> cov(25, 0);
    // The dot's area is pi * 0.3^2 = 0.283 of a pixel, and 0.283 * 255 rounds to 72. Taking radius
    // + 0.5 - distance as coverage would give 0.8.
    const km::Dot dot{2.5f, 2.5f, 0.3f};
    km::discs(p, cov, {&dot, 1}, 0xffffff, 1.0f);
    EXPECT_EQ(p.pixel(2, 2), word(72, 72, 72, 72)); // not the plain 0.8 * 255 = 204
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            if (x == 2 && y == 2) continue;
            EXPECT_EQ(p.pixel(x, y), 0u) << x << "," << y;
        }
    // The coverage buffer is scratch that discs() hands back zeroed, so one buffer can serve call
    // after call.
    EXPECT_TRUE(all_zero(cov));
}

TEST(Discs, LargeDotsAreNotRescaledAndColourWordIsBgr) {
    auto p = picture(9, 9);
    std::vector<std::uint8_t> cov(81, 0);
    const km::Dot dot{4.5f, 4.5f, 2.0f};
    km::discs(p, cov, {&dot, 1}, 0x0000ff, 1.0f); // red in the low byte
    EXPECT_EQ(p.pixel(4, 4), word(255, 255, 0, 0));
    EXPECT_EQ(p.pixel(0, 0), 0u);
    // A pixel half covered: distance 2 from the centre gives 0.5 coverage.
    EXPECT_EQ(p.pixel(6, 4), word(128, 128, 0, 0));
}

TEST(Discs, OverlappingDotsCombineByMaximumAndBlendOnce) {
    const km::Dot pair[] = {{5.0f, 5.0f, 2.5f}, {6.2f, 5.3f, 1.5f}};
    // Picture and coverage are fresh for each call, so the three results differ only in their
    // dots.
    const auto painted = [&](std::span<const km::Dot> dots) {
        auto p = picture(12, 10);
        p.fill(canvas::Color::rgb(0x204060));
        std::vector<std::uint8_t> cov(120, 0);
        km::discs(p, cov, dots, 0xffffff, 0.5f);
        EXPECT_TRUE(all_zero(cov));
        return p;
    };
    const canvas::Picture first = painted({&pair[0], 1}), second = painted({&pair[1], 1}), both = painted(pair);
    // Each pixel is the brighter of the two single dots: no double blending.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            const std::uint32_t a = first.pixel(x, y), b = second.pixel(x, y);
            // White over this background raises red with coverage, so the redder word comes from
            // the dot that covers the pixel more. Blending the dots one after the other would come
            // out brighter than either where both cover.
            EXPECT_EQ(both.pixel(x, y), canvas::red_of(a) >= canvas::red_of(b) ? a : b) << x << "," << y;
        }
    // A fully covered pixel is blended once at opacity 0.5.
    EXPECT_EQ(canvas::red_of(both.pixel(5, 4)), std::lround(255 * 0.5 + 0x20 * 0.5));
}

TEST(Discs, NothingHappensForAMismatchedBufferOrNoDots) {
    auto p = picture(4, 4);
    std::vector<std::uint8_t> short_cov(15, 0), cov(16, 0);
    const km::Dot dot{2, 2, 3};
    // Fifteen bytes cannot cover sixteen pixels, so the call must leave the picture untouched.
    km::discs(p, short_cov, {&dot, 1}, 0xffffff, 1);
    km::discs(p, cov, {}, 0xffffff, 1);
    for (std::uint32_t w : p.words()) EXPECT_EQ(w, 0u);
    // Dots partly or wholly off the picture are clipped, not a fault.
    const km::Dot off[] = {{-10, -10, 3}, {3.9f, 3.9f, 5}, {1e9f, 2, 1}, {NAN, 2, 1}};
    // Only the second dot reaches the picture. It follows one that is wholly off, so a clipped dot
    // must be skipped without ending the drawing.
    km::discs(p, cov, off, 0xffffff, 1);
    EXPECT_EQ(p.pixel(3, 3), word(255, 255, 255, 255));
    EXPECT_TRUE(all_zero(cov));
}

TEST(Widened, RepeatsTheMiddleColumn) {
    auto cap = picture(100, 3);
    // Red holds the column and green the row, so each pixel tells where it was copied from.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 100; ++x) cap.row(y)[x] = word(255, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0);
    cap.mark_dirty();
    const canvas::Picture same = km::widened(cap, 1.0);
    ASSERT_EQ(same.width(), 100);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 100; ++x) ASSERT_EQ(same.pixel(x, y), cap.pixel(x, y));
    const canvas::Picture wide = km::widened(cap, 2.5);
    ASSERT_EQ(wide.width(), 250);
    ASSERT_EQ(wide.height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int j = 0; j < 250; ++j) {
            // Widening 100 columns to 250 adds 150. Columns 0 to 49 map straight across, 50 to 200
            // all show source column 50, and from 201 on the source is j - 150, so 201 reads 51
            // and 249 reads 99.
            const int from = j < 50 ? j : (j <= 200 ? 50 : j - 150);
            ASSERT_EQ(wide.pixel(j, y), cap.pixel(from, y)) << j;
        }
}

TEST(WidenedDeath, EmptyCapsStop) {
    EXPECT_DEATH(km::widened(canvas::Picture{}, 2.5), "a cap");
    EXPECT_DEATH(km::widened(picture(4, 4), 0.0), "a cap");
    EXPECT_DEATH(km::widened(picture(4, 4), NAN), "a cap");
}

TEST(Resample, ShrinksToTheAskedSizeKeepingFlatColour) {
    auto src = picture(101, 37);
    src.fill(canvas::Color::rgb(0x336699));
    // The sizes cover shrinking, a single pixel, the unchanged size, and a mixed case that grows
    // the width while the height shrinks.
    for (auto [w, h] : {std::pair{10u, 10u}, {1u, 1u}, {101u, 37u}, {300u, 5u}}) {
        const canvas::Picture out = km::resample(src, w, h);
        ASSERT_EQ(out.width(), static_cast<int>(w));
        ASSERT_EQ(out.height(), static_cast<int>(h));
        const std::uint32_t mid = out.pixel(static_cast<int>(w / 2), static_cast<int>(h / 2));
        EXPECT_NEAR(canvas::red_of(mid), 0x33, 1) << w << "x" << h;
        EXPECT_NEAR(canvas::blue_of(mid), 0x99, 1) << w << "x" << h;
        EXPECT_NEAR(canvas::alpha_of(mid), 255, 1) << w << "x" << h;
    }
}

TEST(ResampleDeath, ZeroSizeStops) {
    EXPECT_DEATH(km::resample(picture(4, 4), 0, 3), "a picture of at least a pixel");
}

TEST(RoundedRect, RadiusIsCappedAndEmptyRectsHaveNoPath) {
    // A radius of 100 does not fit a 40 x 10 rectangle; uncapped, the corner arcs could push the
    // bounds past the edges checked below.
    const auto p = km::rounded_rect(10, 20, 40, 10, 100);
    ASSERT_TRUE(p);
    const auto b = p->bounds();
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->x0, 10, 1e-4);
    EXPECT_NEAR(b->y0, 20, 1e-4);
    EXPECT_NEAR(b->x1, 50, 1e-4);
    EXPECT_NEAR(b->y1, 30, 1e-4);
    EXPECT_FALSE(km::rounded_rect(0, 0, 0, 10, 1));
    EXPECT_FALSE(km::rounded_rect(0, 0, 10, NAN, 1));
    // fill draws nothing for no path, the colour word's red in the low byte otherwise.
    auto pic = picture(8, 8);
    km::fill(pic, std::nullopt, 0xffffff, 1);
    EXPECT_EQ(pic.pixel(4, 4), 0u);
    // Here 0xff0000 is blue. The corner pixel stays below full alpha because the radius of 2 cuts
    // into it.
    km::fill(pic, km::rounded_rect(0, 0, 8, 8, 2), 0xff0000, 1);
    EXPECT_EQ(pic.pixel(4, 4), word(255, 0, 0, 255));
    EXPECT_LT(canvas::alpha_of(pic.pixel(0, 0)), 255);
}

TEST(Glass, PaneCoversTheRectangle) {
    auto pane = picture(3, 2);
    pane.fill(canvas::Color::rgb(0x00ff00));
    auto pic = picture(40, 40);
    // The rectangle is scaled by 2, from (5, 5) sized 10 x 5 to pixels 10 to 29 across and 10 to
    // 19 down. The 3 x 2 pane is stretched to fill it.
    km::glass(pic, pane, 5, 5, 10, 5, 2.0f, 0);
    EXPECT_EQ(pic.pixel(10, 10), word(255, 0, 255, 0));
    EXPECT_EQ(pic.pixel(29, 19), word(255, 0, 255, 0));
    EXPECT_EQ(pic.pixel(30, 10), 0u);
    EXPECT_EQ(pic.pixel(9, 10), 0u);
}

TEST(PlaceAndSprite, CentredOnThePointTimesScale) {
    auto src = picture(4, 4);
    src.fill(canvas::Color::rgb(0xffffff));
    auto pic = picture(20, 20);
    // Scale moves the point to (10, 10) but leaves the picture at its own 4 pixels, so it covers 8
    // to 11 on both axes.
    km::place(pic, src, {}, 2.0f, 5.0f, 5.0f);
    EXPECT_EQ(pic.pixel(8, 8), word(255, 255, 255, 255));
    EXPECT_EQ(pic.pixel(11, 11), word(255, 255, 255, 255));
    EXPECT_EQ(pic.pixel(12, 12), 0u);
    EXPECT_EQ(pic.pixel(7, 8), 0u);
    auto spr = picture(40, 40);
    // Unlike place(), sprite() scales the size too. The square covers 15 to 24, and the probes
    // keep clear of its border, so a softened edge does not matter.
    km::sprite(spr, src, 2.0f, 10, 10, 5, 5); // 10 x 10 pixels centred on (20, 20)
    EXPECT_EQ(spr.pixel(16, 16), word(255, 255, 255, 255));
    EXPECT_EQ(spr.pixel(23, 23), word(255, 255, 255, 255));
    EXPECT_EQ(spr.pixel(13, 20), 0u);
    EXPECT_EQ(spr.pixel(26, 20), 0u);
}

TEST(GlowTest, BufferGeometryAndColours) {
    const auto g = km::Glow::make({1, 0, 0}, {0, 0, 1}, 1.0f, 100, 50, 20, 10);
    ASSERT_TRUE(g);
    // The buffer reaches 38 units past the 20 x 10 shape on each side: 20 + 76 = 96 wide and 10 +
    // 76 = 86 high, starting at 100 - 10 - 38 = 52 and 50 - 5 - 38 = 7.
    EXPECT_EQ(g->x0(), 52);
    EXPECT_EQ(g->y0(), 7);
    EXPECT_EQ(g->width(), 96u);
    EXPECT_EQ(g->height(), 86u);
    // Centre: the core layer (red, weight 0.9) first, then the halos (blue,
    // weights 0.7 and 0.15) mixed over it: red near 0.9 * 0.3 * 0.85.
    const std::uint16_t* c = g->at(48, 43);
    // Channels are fractions of 65535. Each halo leaves one minus its weight of what lies beneath,
    // so red comes to about 0.23 and blue to about 0.745.
    EXPECT_NEAR(c[0] / 65535.0, 0.9 * 0.3 * 0.85, 0.05);
    EXPECT_NEAR(c[2] / 65535.0, 0.7 * 0.85 + 0.15, 0.06);
    EXPECT_EQ(c[1], 0);
    // Corner, 38 units out: almost nothing.
    EXPECT_LT(g->at(0, 0)[2], 200);
    EXPECT_FALSE(km::Glow::make({1, 1, 1}, {1, 1, 1}, 0.0f, 100, 50, 20, 10));
    EXPECT_FALSE(km::Glow::make({1, 1, 1}, {1, 1, 1}, NAN, 100, 50, 20, 10));
}

TEST(GlowTest, LightBrightensOnlyUnderTheGlowAndKeepsAlpha) {
    const auto g = km::Glow::make({1, 0.5f, 0.1f}, {1, 0.4f, 0}, 1.0f, 60, 60, 20, 20);
    ASSERT_TRUE(g);
    auto pic = picture(200, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) pic.row(y)[x] = word(200, 40, 80, 120);
    pic.mark_dirty();
    g->light(pic);
    const auto& t = km::tables();
    int changed = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            const std::uint32_t w = pic.pixel(x, y);
            ASSERT_EQ(canvas::alpha_of(w), 200);
            const bool inside = x >= g->x0() && y >= g->y0() && x < g->x0() + static_cast<int>(g->width()) &&
                                y < g->y0() + static_cast<int>(g->height());
            const std::uint16_t* gp = inside ? g->at(x - g->x0(), y - g->y0()) : nullptr;
            // Outside the buffer, and where all three channels are zero, the word must stay as it
            // was, bit for bit.
            if (!gp || (gp[0] == 0 && gp[1] == 0 && gp[2] == 0)) {
                ASSERT_EQ(w, word(200, 40, 80, 120)) << x << "," << y;
                continue;
            }
            ++changed;
            const std::uint8_t before[3] = {40, 80, 120};
            const std::uint8_t after[3] = {canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w)};
            for (int ch = 0; ch < 3; ++ch) {
                const float gl = gp[ch] / 65535.0f;
                // Light adds 0.6 of the glow and multiplies the linear pixel by up to 3.8; a glow
                // of 0.5 gives 0.3 + 2.4 * linear. The stored byte is decoded as it stands,
                // without dividing out alpha. The comparison is exact, so this float arithmetic
                // has to agree with that of light().
                ASSERT_EQ(after[ch], t.srgb(0.6f * gl + (1 + 2.8f * gl) * t.to_linear[before[ch]]));
            }
        }
    // Without this count a glow that is zero everywhere would pass, since the loop would see only
    // unchanged pixels.
    EXPECT_GT(changed, 1000);
}

TEST(LightingTest, LevelsFollowTheCapsShape) {
    // An opaque flat cap whose luminance gives a texture base of 1.
    auto cap = picture(40, 20);
    cap.fill(canvas::Color::rgb(0x4a4a4a)); // 74/255/0.29 = 1.0006
    cap.row(0)[0] = 0;                       // one transparent corner pixel
    cap.mark_dirty();
    std::vector<float> lit_levels, unlit_levels;
    // The two colour functions record the levels they are given and answer in different channels,
    // red for lit and green for unlit, so a mix-up between the pictures would show.
    const km::Lighting l = km::lighting(
        cap, [&](float v) { lit_levels.push_back(v); return km::Linear{v / 2, 0, 0}; },
        [&](float v) { unlit_levels.push_back(v); return km::Linear{0, v / 2, 0}; }, 2.5);
    ASSERT_EQ(l.lit.width(), 100);
    ASSERT_EQ(l.unlit.height(), 20);
    EXPECT_EQ(l.lit.pixel(0, 0), 0u);
    // One call per visible pixel of the widened 100 x 20 cap. The transparent corner lies outside
    // the repeated middle column, so it stays one pixel and asks for no level.
    EXPECT_EQ(lit_levels.size(), 100u * 20 - 1);
    const float lo_lit = *std::min_element(lit_levels.begin(), lit_levels.end());
    const float hi_lit = *std::max_element(lit_levels.begin(), lit_levels.end());
    // Centre line: (0.2 + 0.8) * 0.85 = 0.85; the rim drops to about half.
    EXPECT_NEAR(hi_lit, 0.85f, 0.01f);
    EXPECT_LT(lo_lit, 0.55f);
    // Unlit: base^1.4 * (0.35 C + 0.75): 0.75 on the centre line, up to 1.1 at the rim.
    EXPECT_NEAR(*std::min_element(unlit_levels.begin(), unlit_levels.end()), 0.75f, 0.02f);
    const float base = 74.0f / 255.0f / 0.29f;
    // The base is a little over 1, so the limit is its power times 0.35 + 0.75 = 1.1, plus room
    // for float rounding.
    EXPECT_LE(*std::max_element(unlit_levels.begin(), unlit_levels.end()), std::pow(base, 1.4f) * 1.1f + 1e-5f);
    // Pixels are the translucent colours of the levels.
    const std::uint32_t centre = l.lit.pixel(50, 10);
    EXPECT_EQ(canvas::green_of(centre), 0);
    // The lit function halves its level, so 0.85 arrives as 0.425.
    EXPECT_NEAR(canvas::red_of(centre), km::tables().srgb(0.85f / 2), 1);
    EXPECT_EQ(canvas::alpha_of(centre), 255);
}

} // namespace
