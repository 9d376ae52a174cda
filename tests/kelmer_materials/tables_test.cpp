/*
 * Checks the colour tables against sRGB formulas computed here in double precision, then the
 * premultiplying built on them and the text of path numbers and stars. The forward curve follows
 * sRGB only up to linear 0.8; above that a shoulder squeezes brighter light into the remaining
 * bytes, so exact round trips are asked for only below it. The path tests compare text, so
 * rounding and spacing count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelmer_materials/number.hpp"
#include "kelmer_materials/star.hpp"
#include "kelmer_materials/tables.hpp"

namespace {

using kelmer_materials::tables;

TEST(ColourTables, ToSrgbLookUp) {
    struct Case {
        float linear;
        int byte;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Linear 1.0 gives 247 rather than 255, since the shoulder keeps the top bytes for brighter
    // light. NaN must land on 0, as it has no place in the table.
    const Case cases[] = {{0.0f, 0},   {-1.0f, 0}, {nan, 0},     {-inf, 0},   {0.18f, 118},
                          {0.8f, 231}, {1.0f, 247}, {2.0f, 255}, {4.5f, 255}, {1e30f, 255},
                          {inf, 255}};
    for (const Case& c : cases) EXPECT_EQ(tables().srgb(c.linear), c.byte) << c.linear;
}

TEST(ColourTables, BelowTheShoulderTheTableIsTheSrgbCurve) {
    // Independent double-precision sRGB encoding; the table indexes by
    // sqrt(linear), so compare at the table's own sample points.
    const auto& t = tables();
    // 3663 is the last index below the shoulder: (3663 / 4096)^2 = 0.7998, while 3664 gives
    // 0.8002.
    for (int k = 0; k <= 3663; ++k) { // x^2 <= 0.8
        const double v = (k / 4096.0) * (k / 4096.0);
        const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        // The table holds whole bytes, so up to half a step of error is inherent.
        EXPECT_NEAR(t.to_srgb[k], e * 255, 0.5 + 1e-3) << k;
    }
    for (std::size_t k = 1; k < t.to_srgb.size(); ++k) EXPECT_GE(t.to_srgb[k], t.to_srgb[k - 1]) << k;
    // sqrt(4.5) * 4096 = 8688.9, so an input of 4.5 falls between these two entries and both must
    // be white.
    EXPECT_EQ(t.to_srgb[8688], 255);
    EXPECT_EQ(t.to_srgb[8689], 255);
}

TEST(ColourTables, ToLinearDecodesSrgbBytes) {
    const auto& t = tables();
    EXPECT_EQ(t.to_linear[0], 0.0f);
    EXPECT_EQ(t.to_linear[255], 1.0f);
    for (int i = 0; i < 256; ++i) {
        const double v = i / 255.0;
        const double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        EXPECT_NEAR(t.to_linear[i], lin, 1e-6) << i;
        // Round trip through the to-sRGB look-up below the shoulder.
        if (lin <= 0.8) {
            EXPECT_EQ(t.srgb(t.to_linear[i]), i) << i;
        }
    }
}

TEST(ColourTables, TranslucentPremultipliesExactly) {
    const auto& t = tables();
    // Opaque: the encoded bytes as they are.
    const kelmer_materials::Rgba opaque = kelmer_materials::translucent({0.18f, 0.8f, 1.0f}, 255);
    EXPECT_EQ(opaque, (kelmer_materials::Rgba{118, 231, 247, 255}));
    for (int a = 0; a < 255; ++a)
        for (int i = 0; i < 256; i += 5) {
            const float lin = t.to_linear[i];
            const auto p = kelmer_materials::translucent({lin, 0.0f, lin}, static_cast<std::uint8_t>(a));
            const int byte = t.srgb(lin);
            // Premultiplying comes after encoding: byte 200 at alpha 128 gives 100.39 and so 100.
            // A tie cannot occur, because 255 is odd.
            const int expected = static_cast<int>(std::floor(byte * a / 255.0 + 0.5));
            ASSERT_EQ(p.r, expected) << i << " " << a;
            ASSERT_EQ(p.g, 0);
            ASSERT_EQ(p.a, a);
        }
}

TEST(PathNumber, ThousandthsInShortestForm) {
    using kelmer_materials::N;
    // A negative that rounds to nothing must lose its sign, or the text would read -0.
    EXPECT_EQ(N{-0.0004}.text(), "0");
    EXPECT_EQ(N{0.0005}.text(), "0.001");
    EXPECT_EQ(N{-2.5}.text(), "-2.5");
    EXPECT_EQ(N{12.0}.text(), "12");
    EXPECT_EQ(N{6.1234567}.text(), "6.123");
}

TEST(StarPath, TenVerticesFromTheTop) {
    const std::string s = kelmer_materials::star_path(0, 0, 10);
    EXPECT_EQ(s.substr(0, 8), "M0 -10 L");
    EXPECT_EQ(s.substr(s.size() - 2), " Z");
    // One M and nine L make ten vertices, 36 degrees apart, alternating between radius 10 and 4.2.
    EXPECT_EQ(std::count(s.begin(), s.end(), 'L'), 9);
    // Vertex 5 (odd, inner radius 4.2) points straight down: 0.42 * 10 at 90 degrees.
    EXPECT_NE(s.find("L0 4.2 "), std::string::npos) << s;
    // Vertex 2 at angle -90 + 72 degrees on the outer radius.
    EXPECT_NE(s.find("L9.511 -3.09 "), std::string::npos) << s;
    EXPECT_EQ(kelmer_materials::star_path(100, 50, 10).substr(0, 9), "M100 40 L");
}

} // namespace
