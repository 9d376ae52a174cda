// The in-memory font database: family and weight matching, metrics, outlines.
#include <gtest/gtest.h>

#include "canvas/fonts.hpp"
#include "support.hpp"

namespace {

// Weights resolve to the closest face, here 400 or 600. Weight 500 is equally far from both and
// must give 400. An unknown family still gets a face.
TEST(FontDb, MatchesFamilyListsAndNearestWeight) {
  const canvas::FontDb& db = canvas_test::gothic();
  struct Case {
    const char* family;
    int weight;
    int want_weight;
  };
  const Case cases[] = {
      {"URW Gothic", 400, 400}, {"URW Gothic", 700, 600}, {"'URW Gothic', serif", 600, 600},
      {"urw gothic", 300, 400}, {"Nowhere, sans-serif", 800, 600}, {"Nowhere", 500, 400},
  };
  for (const Case& c : cases) {
    const canvas::Face* f = db.match(c.family, c.weight);
    ASSERT_NE(f, nullptr) << c.family;
    EXPECT_EQ(f->weight(), c.want_weight) << c.family << " " << c.weight;
  }
  // The fallback picks only among added faces, so an empty database returns null.
  EXPECT_EQ(canvas::FontDb().match("URW Gothic", 400), nullptr);
  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(canvas::FontDb().add(junk, "Junk", 400).has_value());
}

TEST(FontDb, MetricsShapingAndOutlines) {
  const canvas::Face* f = canvas_test::gothic().match("URW Gothic", 400);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->units_per_em(), 1000);
  EXPECT_EQ(f->ascender(), 739);
  // The descender is negative: 739 + 261 makes the 1000 units of the em.
  EXPECT_EQ(f->descender(), -261);
  const auto glyphs = f->shape("HH");
  ASSERT_EQ(glyphs.size(), 2u);
  EXPECT_EQ(glyphs[0].id, f->glyph_for(U'H'));
  EXPECT_GT(glyphs[0].x_advance, 0);
  // The cluster is the glyph's offset in the text, so the second H reports 1.
  EXPECT_EQ(glyphs[1].cluster, 1u);
  // H stands on the baseline and reaches the cap height; a space has no outline.
  const auto b = f->outline(glyphs[0].id).bounds();
  ASSERT_TRUE(b.has_value());
  // Outline y grows upwards from the baseline, in font units.
  EXPECT_NEAR(b->y0, 0, 1);
  EXPECT_GT(b->y1, 600);
  EXPECT_TRUE(f->outline(f->glyph_for(U' ')).empty());
}

}  // namespace
