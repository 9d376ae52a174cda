#include "kelmer_stereo/place.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kelmer_stereo::place {
namespace {

TEST(Place, TenEvenVoicesPairUpOnTheirRanks) {
  // Pairs 0..4 of ten voices: the edges, then rank q = 2, then ranks 1, 3, 4.
  const double expected[5] = {1.0, 5.0 / 9.0, 7.0 / 9.0, 3.0 / 9.0, 1.0 / 9.0};
  for (std::uint64_t h = 0; h < 5; ++h) {
    EXPECT_NEAR(spread(false, 2 * h, 10), -expected[h], 1e-15) << h;
    EXPECT_NEAR(spread(false, 2 * h + 1, 10), expected[h], 1e-15) << h;
    EXPECT_NEAR(Placement::pair(false, 2 * h, 10), expected[h], 1e-15) << h;
  }
}

TEST(Place, CountsAndIndicesClampAndWrap) {
  // One voice behaves as two: the edges at inner 0.
  EXPECT_DOUBLE_EQ(voice_at(false, 0, 1, 0.8, 0.0), -0.8);
  EXPECT_DOUBLE_EQ(voice_at(false, 1, 1, 0.8, 0.0), 0.8);
  EXPECT_DOUBLE_EQ(voice_at(false, 1, 0, 0.8, 0.0), 0.8);
  // Index 12 of 10 voices is index 2; 16 voices count as 10.
  EXPECT_EQ(voice_at(false, 12, 10, 1.0, 0.2), voice_at(false, 2, 10, 1.0, 0.2));
  EXPECT_EQ(voice_at(true, 13, 16, 1.0, 0.2), voice_at(true, 3, 10, 1.0, 0.2));
  // The odd voice out of five sits in the centre: left of it at -width * inner.
  EXPECT_EQ(spread(false, 4, 5), 0.0);
  EXPECT_EQ(Placement::pair(false, 4, 5), 0.0);
  EXPECT_DOUBLE_EQ(voice_at(false, 4, 5, 0.5, 0.3), -0.15);
}

TEST(Place, GoldenScatterStartsAtTheCentre) {
  EXPECT_EQ(spread(true, 0, 4), 0.0);
  EXPECT_DOUBLE_EQ(voice_at(true, 0, 4, 0.6, 0.25), -0.15);
  // Voice 1: 1.118... - 1 = 0.118..., times 2 minus 1.
  EXPECT_NEAR(spread(true, 1, 4), 2.0 * (1.1180339887498948 - 1.0) - 1.0, 1e-15);
  for (std::uint64_t i = 0; i < 10; ++i) {
    const double g = spread(true, i, 10);
    EXPECT_GE(g, -1.0);
    EXPECT_LT(g, 1.0);
  }
}

TEST(Place, GainsAreEqualPowerAndUnityAtTheCentre) {
  // Width 0: unity for a voice, centre gains for both voices of a pair.
  EXPECT_EQ(voice_gains(false, 0, 4, 0.0, 0.5), (std::pair<float, float>{1.0f, 1.0f}));
  const auto pg = pair_gains(0.0, 0.3, 1.0);
  for (float g : pg) EXPECT_EQ(g, 1.0f);
  // Hard left and right.
  const auto [l, r] = voice_gains(false, 0, 2, 1.0, 0.0);
  EXPECT_FLOAT_EQ(l, std::sqrt(2.0f));
  EXPECT_NEAR(r, 0.0f, 1e-7);
  // Equal power everywhere: l^2 + r^2 = 2.
  for (double p = -1.0; p <= 1.0; p += 0.125) {
    const auto [a, b] = pan(p);
    EXPECT_NEAR(a * a + b * b, 2.0, 1e-6) << p;
  }
  // A full-width pair: the first voice right, the second as far left.
  const auto full = pair_gains(1.0, 0.0, 1.0);
  EXPECT_NEAR(full[0], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(full[1], std::sqrt(2.0f));
  EXPECT_FLOAT_EQ(full[2], std::sqrt(2.0f));
  EXPECT_NEAR(full[3], 0.0f, 1e-7);
  // NaN positions stay out of the gains' range.
  const auto [nl, nr] = pan(std::nan(""));
  EXPECT_TRUE(std::isfinite(nl) && std::isfinite(nr));
}

} // namespace
} // namespace kelmer_stereo::place
