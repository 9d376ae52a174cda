// The release-notes view: geometry, wrapping, paging and its pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "band_fixture.hpp"
#include "zt41_panel/whats_new_view.hpp"

namespace {

namespace wn = zt41_panel::whats_new;
using wn::Entry;

const zt41_panel::fonts::Fonts& fonts() {
    static const zt41_panel::fonts::Fonts f;
    return f;
}

// Sections with n short entries each (one line apiece), features first.
wn::View view(std::size_t features, std::size_t fixes = 0, std::size_t performance = 0) {
    // The array runs features, performance, bug fixes, while the parameters run features, fixes,
    // performance: view(1, 1) fills sections[0] and sections[2] and leaves the middle one empty.
    std::array<wn::Section, 3> sections{wn::Section{"Features", {}}, wn::Section{"Performance improvements", {}},
                                        wn::Section{"Bug fixes", {}}};
    for (std::size_t i = 0; i < features; ++i) sections[0].second.push_back({"Feature " + std::to_string(i), {}});
    for (std::size_t i = 0; i < performance; ++i) sections[1].second.push_back({"Faster " + std::to_string(i), {}});
    for (std::size_t i = 0; i < fixes; ++i) sections[2].second.push_back({"Fix " + std::to_string(i), {}});
    return wn::View("0.2.8", "this release", std::move(sections));
}

TEST(WhatsNewLayout, GeometryForBothHeights) {
    auto v = view(3);
    v.fit(fonts(), false, 1775);
    const auto& L = v.layout();
    ASSERT_EQ(L.header.size(), 1u);
    EXPECT_EQ(L.top, 155);
    EXPECT_EQ(L.bottom, 1635);
    EXPECT_DOUBLE_EQ(L.text_top, 410);
    EXPECT_DOUBLE_EQ(L.text_bottom, 1410);
    // The area that press() answers leaves out its right and bottom edges: x 2689.9 hits and 2690
    // misses, y 1584.9 hits and 1585 misses. It lies from 125 to 50 above the dialog's bottom, so
    // 1635 gives 1510 to 1585, and at the lower height 986 gives 861 to 936.
    EXPECT_TRUE(v.press(2375, 1510));
    EXPECT_TRUE(v.press(2689.9, 1584.9));
    EXPECT_FALSE(v.press(2690, 1510));
    EXPECT_FALSE(v.press(2375, 1585));
    EXPECT_NE(v.dialog_svg().find("<text x='415' y='1480' font-size='27'"), std::string::npos);
    v.fit(fonts(), false, 1041);
    EXPECT_EQ(v.layout().top, 60);
    EXPECT_EQ(v.layout().bottom, 986);
    EXPECT_TRUE(v.press(2400, 861));
    EXPECT_FALSE(v.press(2400, 936));
    // 898.5 is halfway between 861 and 936, the middle of the pressed area.
    EXPECT_NE(v.dialog_svg().find("y='908.49'"), std::string::npos); // 898.5 + 9.99
}

TEST(WhatsNewLayout, SectionsHeadingsAndVersions) {
    std::array<wn::Section, 3> sections{
        wn::Section{"Features", {}}, wn::Section{"Performance improvements", {}},
        wn::Section{"Bug fixes",
                    {Entry{"A fix that is long enough to wrap onto a second line of the dialog when it is told "
                           "about in more words than one line can hold, which this one is",
                           "0.2.7"}}}};
    wn::View v("0.2.8", "releases 0.2.7 to 0.2.8", sections);
    v.fit(fonts(), false, 1775);
    const auto& lines = v.layout().lines;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[0].first.heading);
    EXPECT_EQ(lines[0].first.text, "BUG FIXES");
    EXPECT_EQ(lines[0].second, 0);
    // The version goes before the entry's first line, followed by two no-break spaces; the wrapped
    // line after it has no prefix.
    EXPECT_EQ(lines[1].first.prefix, std::optional<std::string>("0.2.7\u00a0\u00a0"));
    EXPECT_TRUE(lines[1].first.first);
    EXPECT_FALSE(lines[2].first.prefix);
    EXPECT_FALSE(lines[2].first.first);
    EXPECT_NEAR(lines[1].second, 9.3 + 15.8 + 46.2, 1e-9);
    // a later section's heading is 96.1 below the previous line
    auto two = view(1, 1);
    two.fit(fonts(), false, 1775);
    EXPECT_NEAR(two.layout().lines[2].second - two.layout().lines[1].second, 96.1, 1e-9);
}

TEST(WhatsNewWrap, WordsAndLimits) {
    // Empty or blank text still gives one empty line, not an empty vector; U+3000 counts as a
    // blank.
    EXPECT_EQ(wn::wrap(fonts(), "", 33, 2000, 0), std::vector<std::string>{""});
    EXPECT_EQ(wn::wrap(fonts(), " \t\u3000 ", 33, 2000, 0), std::vector<std::string>{""});
    EXPECT_EQ(wn::wrap(fonts(), "a\u00a0b  c", 33, 2000, 0), std::vector<std::string>{"a b c"});
    const std::string word(200, 'W');
    EXPECT_EQ(wn::wrap(fonts(), "x " + word + " y", 33, 500, 0), (std::vector<std::string>{"x", word, "y"}));
    // the first line's limit is width - indent
    const double w = fonts().advance("aaa bbb", false, 33, 0).width;
    // With one unit to spare the text fits on one line; an indent of 2 leaves w - 1, and "bbb"
    // moves to a second line.
    EXPECT_EQ(wn::wrap(fonts(), "aaa bbb", 33, w + 1, 0).size(), 1u);
    EXPECT_EQ(wn::wrap(fonts(), "aaa bbb", 33, w + 1, 2).size(), 2u);
}

TEST(WhatsNewScroll, FitsAndSaturates) {
    auto small = view(3);
    small.fit(fonts(), false, 1775);
    EXPECT_FALSE(small.scrolling());
    EXPECT_FALSE(small.press(2700, 800));
    small.page(1);
    small.scroll(5);
    EXPECT_EQ(small.first(), 0u);
    EXPECT_EQ(small.dialog_svg().find("#15171b"), std::string::npos);

    auto big = view(40, 40);
    big.fit(fonts(), false, 1041);
    ASSERT_TRUE(big.scrolling());
    // Adding such a step to the current position could overflow a signed 64-bit number, and the
    // smallest value has no positive counterpart, so the view has to clamp at the ends without
    // computing the plain sum.
    big.scroll(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(big.first(), big.end_index());
    big.scroll(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(big.first(), 0u);
    big.end();
    EXPECT_EQ(big.first(), big.end_index());
}

TEST(WhatsNewScroll, NoPageEndsOnAHeading) {
    // Walk every first line: the shown range never ends on a heading, and
    // paging down never skips a line.
    for (std::size_t features = 1; features < 30; ++features) {
        // The second heading stands at line features + 1, so the outer loop moves it down one line
        // at a time while the inner loop tries the scroll positions.
        auto v = view(features, 20);
        v.fit(fonts(), false, 1041);
        const auto& lines = v.layout().lines;
        for (std::size_t f = 0; f <= v.end_index(); ++f) {
            v.scroll(std::numeric_limits<std::int64_t>::min());
            v.scroll(static_cast<std::int64_t>(f));
            const auto shown = v.shown();
            ASSERT_TRUE(shown);
            // shown->second is the last shown line itself, not one past it, so the next page may
            // start at shown->second + 1 at the latest without a gap. A page of a single line is
            // exempt from the heading rule.
            if (shown->second > shown->first) {
                EXPECT_FALSE(lines[shown->second].first.heading) << features << " " << f;
            }
            v.page(1);
            if (v.first() < v.end_index()) {
                EXPECT_LE(v.first(), shown->second + 1) << features << " " << f;
            }
        }
    }
}

TEST(WhatsNewDraw, PicturesKeptAcrossEqualFitAndDim) {
    const auto& d = wn::dim();
    EXPECT_EQ(d.r[0], 6);
    EXPECT_EQ(d.g[0], 6);
    EXPECT_EQ(d.b[0], 8);
    EXPECT_EQ(d.r[255], 77);
    auto v = view(30, 30);
    v.fit(fonts(), false, 1041);
    v.scroll(5);
    // Half of 1041 is 520.5, hence a target 521 rows high.
    auto target = band_fixture::picture(1554, 521, [](int, int) { return band_fixture::rgba(255, 255, 255); });
    v.draw(target, fonts(), 0.5);
    ASSERT_TRUE(v.pictures());
    const canvas::Picture* dialog = &v.pictures()->dialog;
    // A fit with unchanged arguments has to keep both the pictures and the scroll position; the
    // later one with the flag turned drops the pictures.
    v.fit(fonts(), false, 1041);
    EXPECT_EQ(&v.pictures()->dialog, dialog);
    EXPECT_EQ(v.first(), 5u);
    // outside the dialog the face is dimmed
    EXPECT_EQ(target.pixel(10, 10), band_fixture::rgba(77, 78, 79));
    // inside, the box colour
    EXPECT_EQ(target.pixel(700, 480) & 0xffffff, 0x1f2228u);
    v.fit(fonts(), true, 1041);
    EXPECT_FALSE(v.pictures());
    EXPECT_LE(v.first(), v.end_index());
}

} // namespace
