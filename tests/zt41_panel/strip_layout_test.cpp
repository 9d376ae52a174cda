// The lower band's hit test, switch outlines and target centres.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zt41_panel/strip_layout.hpp"

namespace {

namespace st = zt41_panel::strip;
using st::BarTarget;
using st::Readout;
using st::StripTarget;

// The points sit on edges, where a box takes its low side but not its high side. The placement
// display starts at 1059 and is 1228 wide, so x 1059 hits and 2287 misses. In the same way 779
// hits Voices, while 857, 78 further right, is already outside.
TEST(StripHit, PointsOfTheBand) {
    // NaN fails every ordered comparison, so a NaN coordinate has to end as no target, whichever
    // of the two it is.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        std::optional<StripTarget> expected;
    };
    const Case cases[] = {
        {92, 1017, StripTarget::bar_(BarTarget::Favorite)},
        {92, 1018, std::nullopt},
        {2200, 980, StripTarget::bar_(BarTarget::Name)},
        {2462, 980, std::nullopt},
        {2479, 980, StripTarget::bar_(BarTarget::Next)},
        {2580, 980, std::nullopt},
        {2582, 980, StripTarget::bar_(BarTarget::Save)},
        {3012, 980, StripTarget::bar_(BarTarget::Settings)},
        {2912, 943, StripTarget::bar_(BarTarget::Keyboard)},
        {2812, 980, StripTarget::bar_(BarTarget::Panel)},
        {829, 1187, StripTarget::voice(0, 2)},
        {829, 1188, std::nullopt},
        {1496, 1153, StripTarget::voice(1, 1)},
        {2641, 1120, StripTarget::voice(3, 0)},
        {779, 1377, StripTarget::plain_readout(Readout::Voices)},
        {857, 1377, std::nullopt},
        {2831, 1153, std::nullopt},
        {1349, 1377, StripTarget::switch_readout(Readout::Width)},
        {1779, 1400, StripTarget::switch_readout(Readout::Inner)},
        {2831, 1601, StripTarget::plain_readout(Readout::Level)},
        {1059, 1539, StripTarget::placement()},
        {2287, 1600, std::nullopt},
        {1500, 924, std::nullopt},
        {nan, 980, std::nullopt},
        {92, nan, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(st::hit(c.x, c.y), c.expected) << c.x << " " << c.y;
}

TEST(StripHit, CentresAndSpans) {
    EXPECT_EQ(st::centre(StripTarget::voice(1, 1)), (std::pair{1496.0, 1153.0}));
    EXPECT_EQ(st::centre(StripTarget::voice(0, 0)), (std::pair{517.0, 1153.0}));
    EXPECT_EQ(st::centre(StripTarget::bar_(BarTarget::Name)), (std::pair{1362.0, 980.0}));
    // The centre is the corner plus half the size: 2753 + 78 = 2831 and 1335 + 42 = 1377.
    EXPECT_EQ(st::centre(StripTarget::plain_readout(Readout::Drive)), (std::pair{2831.0, 1377.0}));
    EXPECT_EQ(st::centre(StripTarget::placement()), (std::pair{1673.0, 1601.0}));
    // every voice button's centre hits that button
    for (const auto& b : st::voice_buttons) {
        const auto [x, y] = st::centre(StripTarget::voice(b.group, b.index));
        EXPECT_EQ(st::hit(x, y), StripTarget::voice(b.group, b.index));
    }
    // This outline is centred on 829, 1153, the column where the points above hit voice(0, 2). It
    // reaches down to 1189, yet row 1188 no longer hits, so outline and hit box are not
    // interchangeable.
    EXPECT_EQ(st::span(1), (st::Span{748, 1117, 910, 1189}));
    EXPECT_EQ(st::span(4), (st::Span{2554, 1112, 2728, 1194}));
    // The outlines end at index 4. A larger index gives an empty optional, up to the largest byte
    // value.
    EXPECT_FALSE(st::span(5));
    EXPECT_FALSE(st::span(255));
}

TEST(StripScene, DefaultAndTargetEquality) {
    const auto s = st::StripScene::default_();
    EXPECT_EQ(s.mode_lit, 0u);
    EXPECT_TRUE(s.auto_gain_lit);
    ASSERT_EQ(s.dots.size(), 1u);
    EXPECT_FALSE(s.keyboard);
    EXPECT_FALSE(s.preset.bar_hover);
    EXPECT_FALSE(s.ring);
    // payloads of other variants do not count
    StripTarget a = StripTarget::placement(), b = StripTarget::placement();
    b.group = 3;
    EXPECT_EQ(a, b);
    EXPECT_NE(StripTarget::voice(0, 1), StripTarget::voice(0, 2));
    // The kind of target counts as well as its readout, so the same Width compares unequal as a
    // switch and as a plain display.
    EXPECT_NE(StripTarget::switch_readout(Readout::Width), StripTarget::plain_readout(Readout::Width));
}

} // namespace
