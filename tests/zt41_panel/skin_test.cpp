/*
 * Checks the recolouring, cropping and caching of the panel's part pictures. The free functions
 * are tested first on small synthetic pictures: hand-written premultiplied pixels are packed into
 * a one-row picture, recoloured and compared column by column. The remaining tests share one
 * loaded set of pictures, whose cache is emptied before each test, so the expected entry counts
 * start from zero. They compare derived pictures with their sources, then pin down which requests
 * share a cache entry and which entry leaves when the cache is full.
 */
#include "zt41_panel/skin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "canvas/png.hpp"

namespace {

using zt41_panel::skin::Kind;
using zt41_panel::skin::Part;
using zt41_panel::skin::Pictures;

struct Px {
    std::uint32_t r, g, b, a;
    friend bool operator==(const Px&, const Px&) = default;
};

// Packs alpha into the top byte, then red, green and blue. Channels are not masked, so each must
// be at most 255 or it would spill into its neighbour; px is the inverse.
std::uint32_t word(const Px& p) { return (p.a << 24) | (p.r << 16) | (p.g << 8) | p.b; }
Px px(std::uint32_t w) { return {canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w), canvas::alpha_of(w)}; }

// A one-row picture of premultiplied pixels.
canvas::Picture row_of(const std::vector<Px>& pixels) {
    auto p = canvas::Picture::make(static_cast<int>(pixels.size()), 1);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(p.has_value());
    for (std::size_t i = 0; i < pixels.size(); ++i) p->row(0)[i] = word(pixels[i]);
    // The pixels were written directly through the row pointer, so the picture is marked after the
    // last write and before anything reads it.
    p->mark_dirty();
    return std::move(*p);
}

struct Case {
    Px in, out;
};

// Runs a recolouring over one row of the cases' inputs and compares each pixel.
template <std::size_t N>
void expect_recoloured(canvas::Picture (*recolour)(const canvas::Picture&), const Case (&cases)[N]) {
    std::vector<Px> in;
    for (const auto& c : cases) in.push_back(c.in);
    // Case i sits in column i of the single row, so the output column leads straight back to its
    // case.
    const canvas::Picture out = recolour(row_of(in));
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(px(out.pixel(static_cast<int>(i), 0)), cases[i].out) << "case " << i;
}

TEST(SkinRecolour, CreamRockerTurnsTheShadingIvory) {
    const Case cases[] = {
        {{255, 255, 255, 255}, {255, 255, 232, 255}}, // t capped at 1.22, red and green clamped
        {{128, 128, 128, 255}, {255, 255, 227, 255}}, // t = 1.195
        {{0, 0, 0, 255}, {0, 0, 0, 255}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},                 // transparent pixels are skipped
        {{50, 50, 50, 128}, {105, 101, 89, 128}},     // straight grey 100: (209, 201, 177), premultiplied again
    };
    expect_recoloured(zt41_panel::skin::cream, cases);
}

TEST(SkinRecolour, DarkJewelDarkensOnlyClearlyRedPixels) {
    // Both limits are strict. Red 41 passes because 41 > 40 and 41 > 1.5 x 27 = 40.5, while 60
    // against green 40 fails since 1.5 x 40 is exactly 60. Blue rises from 5 to 8 in the second
    // case, so the result is not each channel scaled down by itself.
    const Case cases[] = {
        {{40, 10, 10, 255}, {40, 10, 10, 255}},    // red not above 40
        {{41, 27, 5, 255}, {17, 12, 8, 255}},      // just above both limits
        {{60, 40, 0, 255}, {60, 40, 0, 255}},      // red exactly 1.5 x green
        {{200, 200, 200, 255}, {200, 200, 200, 255}}, // neutral chrome is kept
        {{100, 10, 10, 128}, {42, 30, 20, 128}},   // straight red 199 -> (84, 60, 40), premultiplied again
    };
    expect_recoloured(zt41_panel::skin::darkened, cases);
}

TEST(SkinCapped, FractionOneKeepsTheInscribedDiscAndClearsTheCorners) {
    constexpr int side = 40;
    auto src = canvas::Picture::make(side, side);
    ASSERT_TRUE(src.has_value());
    src->fill(canvas::Color{0.2, 0.6, 1.0, 1.0});
    const canvas::Picture out = zt41_panel::skin::capped(*src, 1.0);
    // The centre is midway between the first and last pixel index: for side 40, c = 19.5 and r =
    // 20. Pixels up to 18.5 away must be untouched and those from 20 on must be empty; a corner
    // lies about 27.6 away.
    const double c = (side - 1) / 2.0, r = side / 2.0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double d = std::hypot(x - c, y - c);
            const std::uint32_t w = out.pixel(x, y);
            if (d <= r - 1.5)
                EXPECT_EQ(w, src->pixel(x, y)) << x << "," << y;
            else if (d >= r)
                EXPECT_EQ(w, 0U) << x << "," << y;
            else // the rim: alpha follows the distance, colour stays premultiplied
                EXPECT_TRUE(canvas::alpha_of(w) < 255 && canvas::blue_of(w) <= canvas::alpha_of(w)) << x << "," << y;
        }
    EXPECT_EQ(out.pixel(0, 0), 0U);
    EXPECT_EQ(out.pixel(side - 1, side - 1), 0U);
}

class SkinPictures : public ::testing::Test {
protected:
    // Loading is done once for the whole suite; SetUp only empties the cache, so tests must not
    // rely on entries left by an earlier one.
    static void SetUpTestSuite() { pictures = std::make_unique<Pictures>(Pictures::load()); }
    static void TearDownTestSuite() { pictures.reset(); }
    void SetUp() override { pictures->clear_cache(); }
    static std::unique_ptr<Pictures> pictures;
};
std::unique_ptr<Pictures> SkinPictures::pictures;

TEST_F(SkinPictures, LoadDecodesAndDerivesEveryPicture) {
    using zt41_panel::skin::File;
    using zt41_panel::skin::listing;
    // Both lambdas yield arrays of two ints, hence the casts on the listed sizes: arrays of
    // different element types would not compare.
    const auto size = [](const canvas::Picture& p) { return std::array{p.width(), p.height()}; };
    const auto listed = [](File f) { return std::array{int(listing(f).width), int(listing(f).height)}; };
    EXPECT_EQ(size(pictures->walnut()), listed(File::Walnut));
    EXPECT_EQ(size(pictures->face()), listed(File::FaceGrain));
    // Derived kinds have no listing of their own here; they must keep the size of the file they
    // are made from.
    EXPECT_EQ(size(pictures->source(Kind::CreamRocker)), listed(File::BlueRocker));
    EXPECT_EQ(size(pictures->source(Kind::DarkJewel)), listed(File::RedJewel));
    EXPECT_EQ(size(pictures->source(Kind::LargeCap)), listed(File::LargeKnob));
    EXPECT_EQ(size(pictures->source(Kind::Bezel4)), listed(File::Bezel4));
    EXPECT_EQ(size(pictures->source(Kind::BlackBar)), listed(File::BlackBar));
    EXPECT_EQ(size(pictures->source(Kind::SleepingHamster)), listed(File::SleepingHamster));
    for (std::uint8_t f = 0; f < 8; ++f) EXPECT_EQ(size(pictures->source({Kind::Hamster, f})), (std::array{230, 120}));

    // Frame 1 is the sheet's second eighth.
    const auto sheet = canvas::decode_png(zt41_panel::skin::file_bytes(File::HamsterSheet));
    ASSERT_TRUE(sheet.has_value());
    const canvas::Picture& frame1 = pictures->source({Kind::Hamster, 1});
    for (int y = 0; y < 120; y += 7)
        for (int x = 0; x < 230; x += 5) ASSERT_EQ(frame1.pixel(x, y), sheet->pixel(230 + x, y)) << x << "," << y;

    // The caps keep the knob's centre and clear its skirt.
    const canvas::Picture& knob = pictures->source(Kind::FlutedKnob);
    // The second probe is 216 pixels above the first: opaque or not, the knob has something there,
    // and the cap must have nothing.
    const canvas::Picture& cap = pictures->source(Kind::FlutedCap);
    EXPECT_EQ(cap.pixel(256, 256), knob.pixel(256, 256));
    EXPECT_EQ(cap.pixel(256, 40), 0U);
    EXPECT_NE(knob.pixel(256, 40), 0U);

    // The face grain is tinted warm: red up, blue down.
    const canvas::Picture grain = [] {
        // A failed decode becomes an empty picture, which the assertion after the lambda turns
        // into a test failure.
        auto p = canvas::decode_png(zt41_panel::skin::file_bytes(File::FaceGrain));
        return p ? std::move(*p) : canvas::Picture{};
    }();
    ASSERT_FALSE(grain.empty());
    const std::uint32_t g = grain.pixel(300, 300), f = pictures->face().pixel(300, 300);
    EXPECT_EQ(canvas::green_of(f), canvas::green_of(g));
    // The expected value has no clamp, so the probed red must be at most 248: 248 x 1.03 rounds to
    // 255, but 249 would give 256.
    EXPECT_EQ(canvas::red_of(f), static_cast<std::uint32_t>(std::lround(canvas::red_of(g) * 1.03)));
    EXPECT_EQ(canvas::blue_of(f), static_cast<std::uint32_t>(std::lround(canvas::blue_of(g) * 0.94)));
}

TEST_F(SkinPictures, RepeatedRequestsShareOneEntry) {
    const canvas::Picture& a = pictures->part(Kind::Screw, 20, 20);
    const canvas::Picture& b = pictures->part(Kind::Screw, 20, 20);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(pictures->cached(), 1U);
    // The frame byte matters only for the hamster.
    pictures->part({Kind::Screw, 5}, 20, 20);
    EXPECT_EQ(pictures->cached(), 1U);
    EXPECT_EQ(a.width(), 20);
}

TEST_F(SkinPictures, HamsterFramesCompareUnreducedButDrawModuloEight) {
    // Held as a Picture of its own, not a reference, because it is still compared after two
    // further requests to the cache.
    const canvas::Picture three = pictures->part({Kind::Hamster, 3}, 43, 22);
    const canvas::Picture& eleven = pictures->part({Kind::Hamster, 11}, 43, 22);
    // Frame 11 draws as 11 mod 8 = 3, yet two entries show that the lookup uses the unreduced
    // number.
    EXPECT_EQ(pictures->cached(), 2U);
    ASSERT_EQ(eleven.width(), three.width());
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 43; ++x) ASSERT_EQ(eleven.pixel(x, y), three.pixel(x, y));
    const canvas::Picture& four = pictures->part({Kind::Hamster, 4}, 43, 22);
    bool differs = false;
    for (int y = 0; y < 22 && !differs; ++y)
        for (int x = 0; x < 43 && !differs; ++x) differs = four.pixel(x, y) != three.pixel(x, y);
    EXPECT_TRUE(differs);
}

TEST_F(SkinPictures, TheCacheEvictsFirstInFirstOut) {
    pictures->part(Kind::Jack, 1, 1);
    // Sizes 1 to the limit are all distinct, so the cache is exactly full. The later 100 x 100
    // request has to lie above the limit to count as new.
    for (std::uint32_t i = 2; i <= Pictures::cache_limit; ++i) pictures->part(Kind::Jack, i, i);
    EXPECT_EQ(pictures->cached(), Pictures::cache_limit);
    pictures->part(Kind::Jack, 1, 1); // a hit: does not move the first entry to the back
    EXPECT_EQ(pictures->cached(), Pictures::cache_limit);
    pictures->part(Kind::Jack, 100, 100); // the 73rd distinct request
    EXPECT_EQ(pictures->cached(), Pictures::cache_limit);
    // Tells the policy apart from least recently used, under which the repeated request would have
    // saved 1 x 1 and 2 x 2 would have gone instead.
    EXPECT_FALSE(pictures->holds(Kind::Jack, 1, 1));
    EXPECT_TRUE(pictures->holds(Kind::Jack, 2, 2));
    EXPECT_TRUE(pictures->holds(Kind::Jack, 100, 100));
}

TEST_F(SkinPictures, ZeroSizeCountsAsOnePixel) {
    const canvas::Picture& p = pictures->part(Kind::BlueRocker, 0, 7);
    EXPECT_EQ(p.width(), 1);
    EXPECT_EQ(p.height(), 7);
    // Zero is raised to one before the lookup, so 0 x 7 and 1 x 7 are the same request and leave
    // one entry.
    pictures->part(Kind::BlueRocker, 1, 7);
    EXPECT_EQ(pictures->cached(), 1U);
}

} // namespace
