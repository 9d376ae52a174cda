/*
 * Checks the dot font at three levels: the exact bit rows of chosen glyphs, the folding of
 * accented letters and typographic marks onto plain glyphs, and the reading of UTF-8 text into a
 * list of glyphs. The later tests compare against glyph() itself, so they rest on the rows the
 * first test pins down. No state passes between the tests.
 */
#include <gtest/gtest.h>

#include "kelmer_materials/font.hpp"

namespace {

using kelmer_materials::font::Glyph;
using kelmer_materials::font::glyph;

TEST(DotFont, RowsAndDescenders) {
    struct Case {
        char32_t c;
        Glyph rows;
    };
    // Each row is five columns wide with bit 0x10 leftmost, as the backslash shows by stepping
    // from 0x10 to 0x01 on its way down. The last two of the nine rows hold descenders and stay
    // zero for A.
    const Case cases[] = {
        {U' ', {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {U'A', {0x0e, 0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0, 0}},
        {U'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e, 0, 0}},
        {U'~', {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0, 0}},
        {U'\\', {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0, 0}},
        {U'g', {0x00, 0x00, 0x0f, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
        {U'j', {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
        {U'p', {0x00, 0x00, 0x1e, 0x11, 0x11, 0x11, 0x1e, 0x10, 0x10}},
        {U'q', {0x00, 0x00, 0x0f, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x01}},
        {U'y', {0x00, 0x00, 0x11, 0x11, 0x11, 0x11, 0x0f, 0x01, 0x0e}},
        {U'\u00B7', {0, 0, 0, 0x0c, 0x0c, 0, 0, 0, 0}},
        {U'\u2022', {0, 0, 0x0e, 0x0e, 0x0e, 0, 0, 0, 0}},
        {U'\u2026', {0, 0, 0, 0, 0, 0, 0x15, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(glyph(c.c), c.rows) << static_cast<unsigned>(c.c);
    // A bit in 0xe0 would fall outside the five columns.
    for (char32_t c = 32; c < 127; ++c)
        for (std::uint8_t row : glyph(c)) EXPECT_EQ(row & 0xe0, 0) << static_cast<unsigned>(c);
}

TEST(DotFont, FoldsToTheGlyphsItShows) {
    struct Case {
        char32_t c, as;
    };
    // U+00D7 and U+00F7 sit in the middle of the accented letters, so folding by whole code ranges
    // must leave them out.
    const Case cases[] = {
        {U'\u00C0', U'A'}, {U'\u00C5', U'A'}, {U'\u00C7', U'C'}, {U'\u00CB', U'E'}, {U'\u00CF', U'I'},
        {U'\u00D1', U'N'}, {U'\u00D6', U'O'}, {U'\u00D8', U'O'}, {U'\u00DC', U'U'}, {U'\u00DD', U'Y'},
        {U'\u00E5', U'a'}, {U'\u00E7', U'c'}, {U'\u00E9', U'e'}, {U'\u00EF', U'i'}, {U'\u00F1', U'n'},
        {U'\u00F8', U'o'}, {U'\u00FC', U'u'}, {U'\u00FD', U'y'}, {U'\u00FF', U'y'}, {U'\u2018', U'\''},
        {U'\u2019', U'\''}, {U'\u201C', U'"'}, {U'\u201D', U'"'}, {U'\u2010', U'-'}, {U'\u2015', U'-'},
        {U'\u2212', U'-'},
        // No glyph of their own: the question mark.
        {U'\u00C6', U'?'}, {U'\u00DF', U'?'}, {U'\u00F0', U'?'}, {U'\u00FE', U'?'}, {U'\u00D7', U'?'},
        {U'\u00F7', U'?'}, {U'\t', U'?'}, {0x7f, U'?'}, {U'\u20AC', U'?'}, {0x1F3B9, U'?'}, {0, U'?'},
    };
    for (const Case& c : cases) EXPECT_EQ(glyph(c.c), glyph(c.as)) << std::hex << static_cast<unsigned>(c.c);
}

TEST(DotFont, TextsAreReadCharacterByCharacterUpToACount) {
    using kelmer_materials::font::glyphs;
    // Nine bytes make six characters: the two-byte e acute and the three-byte dash count once
    // each.
    const auto g = glyphs("P\xc3\xa9y \xe2\x80\x94!", 100);
    ASSERT_EQ(g.size(), 6u);
    EXPECT_EQ(g[1], glyph(U'e'));
    EXPECT_EQ(g[2], glyph(U'y'));
    EXPECT_EQ(g[4], glyph(U'-'));
    EXPECT_EQ(glyphs("ABCDEF", 3).size(), 3u);
    EXPECT_TRUE(glyphs("", 5).empty());
    // A malformed byte reads as one character without a glyph.
    const auto bad = glyphs("A\xff" "B", 10);
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ(bad[1], glyph(U'?'));
}

} // namespace
