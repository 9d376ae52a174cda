#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "zt41_panel/art.hpp"
#include "zt41_panel/fonts.hpp"

namespace {

using zt41_panel::fonts::Fonts;

const Fonts& fonts() {
    static const Fonts built;
    return built;
}

TEST(Typefaces, BothFacesAreCompiledIn) {
    const auto book = zt41_panel::fonts::book_bytes();
    const auto demi = zt41_panel::fonts::demi_bytes();
    EXPECT_EQ(book.size(), 82968u);
    EXPECT_EQ(demi.size(), 83580u);
    // OpenType with CFF outlines.
    EXPECT_EQ(std::memcmp(book.data(), "OTTO", 4), 0);
    EXPECT_EQ(std::memcmp(demi.data(), "OTTO", 4), 0);
}

TEST(Typefaces, DatabaseHoldsExactlyTheTwoFaces) {
    const canvas::FontDb& db = fonts().database();
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(db.sans_serif(), "URW Gothic");
    const canvas::Face* book = db.match("URW Gothic", 400);
    const canvas::Face* demi = db.match("sans-serif", 600);
    ASSERT_NE(book, nullptr);
    ASSERT_NE(demi, nullptr);
    EXPECT_EQ(book->weight(), 400);
    EXPECT_EQ(demi->weight(), 600);
    EXPECT_EQ(demi->family(), "URW Gothic");
}

TEST(Typefaces, ExtentIsTheHorizontalHeader) {
    for (bool demi : {false, true}) {
        const auto e = fonts().extent(demi);
        EXPECT_DOUBLE_EQ(e.ascender, 0.739) << demi;
        EXPECT_DOUBLE_EQ(e.descender, 0.261) << demi;
    }
}

TEST(Typefaces, AdvanceAddsSpacingAfterEveryCharacter) {
    const Fonts& f = fonts();
    EXPECT_EQ(f.advance("", true, 52, 0), (zt41_panel::fonts::Advance{0, 0}));
    EXPECT_EQ(f.advance("", false, 52, 3), (zt41_panel::fonts::Advance{0, 0}));
    for (bool demi : {false, true}) {
        const auto plain = f.advance("VOCT", demi, 15, 0);
        const auto spaced = f.advance("VOCT", demi, 15, 2);
        EXPECT_GT(plain.width, 0);
        EXPECT_DOUBLE_EQ(spaced.width, plain.width + 8);
        EXPECT_DOUBLE_EQ(spaced.spacing, 8);
        // Width is linear in the size.
        EXPECT_NEAR(f.advance("VOCT", demi, 30, 0).width, 2 * plain.width, 1e-9);
        // Characters are counted as Unicode scalar values, not bytes.
        EXPECT_DOUBLE_EQ(f.advance("\xc3\xa9\xe2\x80\x94", demi, 10, 1).spacing, 2);
    }
    // The two faces differ in width.
    EXPECT_NE(f.advance("OSCILLATOR", false, 52, 0).width, f.advance("OSCILLATOR", true, 52, 0).width);
}

TEST(Typefaces, AdvanceOfAGlyphMatchesItsHorizontalMetric) {
    // A lone "H" is its advance in the face's horizontal metrics: between a
    // half and a whole em for this geometric sans.
    for (bool demi : {false, true}) {
        const double w = fonts().advance("H", demi, 1000, 0).width;
        EXPECT_GT(w, 500) << demi;
        EXPECT_LT(w, 1000) << demi;
        EXPECT_NEAR(fonts().advance("HH", demi, 1000, 0).width, 2 * w, 1e-9) << demi;
    }
}

TEST(Typefaces, BaselineCentresTheInk) {
    const Fonts& f = fonts();
    for (bool demi : {false, true}) {
        EXPECT_EQ(f.baseline_for_centre("", demi, 20, 100), 100);
        EXPECT_EQ(f.baseline_for_centre(" ", demi, 20, 100), 100);
        EXPECT_EQ(f.baseline_for_centre("   ", demi, 20, 100), 100);
        // Capitals stand on the baseline: the baseline lies half the cap
        // height below the centre (caps of this face are ~0.74 em).
        const double caps = f.baseline_for_centre("HIE", demi, 100, 0);
        EXPECT_GT(caps, 33) << demi;
        EXPECT_LT(caps, 40) << demi;
        // A descender pulls the ink down, so the baseline moves up.
        EXPECT_LT(f.baseline_for_centre("Hp", demi, 100, 0), caps) << demi;
        // Spaces add no ink; linear in the size, offset by the centre.
        EXPECT_DOUBLE_EQ(f.baseline_for_centre(" H I E ", demi, 100, 0), caps);
        EXPECT_NEAR(f.baseline_for_centre("HIE", demi, 50, 7), 7 + caps / 2, 1e-9);
    }
}

TEST(LegendLayout, GlyphRadiiAndMeasuredRanges) {
    const double style1[6] = {89, 90.5, 89, 89, 91, 89.5};
    const double style2[6] = {89, 90, 89, 89, 91, 89.5};
    for (bool large : {false, true}) {
        const auto l = zt41_panel::art::Layout::measure_in(fonts(), large);
        EXPECT_EQ(l.lettering, large);
        for (int k = 0; k < 6; ++k) {
            EXPECT_DOUBLE_EQ(l.radii[1][k], style1[k]) << large << " " << k;
            EXPECT_DOUBLE_EQ(l.radii[2][k], style2[k]) << large << " " << k;
            const double r = l.radii[0][k];
            EXPECT_GE(r, 89) << k;
            EXPECT_LE(r, 109) << k;
            EXPECT_DOUBLE_EQ(r * 2, std::round(r * 2)) << k;
        }
        // "LO" and "32'" sit at the sides where the text's width pushes them out
        // past the plain 89; the narrow "8'" and "4'" near the top need less room.
        EXPECT_GT(l.radii[0][0], 89);
        // Section titles at 52 in Demi: MIXER (about 154 wide) overflows its
        // 149-unit span; the others fit and report their span's width.
        EXPECT_EQ(l.titles[0], 361.0);
        EXPECT_EQ(l.titles[1], 496.0);
        EXPECT_EQ(l.titles[2], std::nullopt);
        EXPECT_EQ(l.titles[3], 271.0);
        EXPECT_EQ(l.titles[4], 198.0);
    }
}

} // namespace
