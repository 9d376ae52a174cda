// The drawn keyboard: hit test, octave shift, damage between snapshots, the
// keys' SVG and the renderer's caching in both looks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "band_fixture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/amber.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/keyboard.hpp"

namespace {

namespace kb = zt41_panel::keyboard;
using kb::KeyHit;
// One white key's pitch in panel units, the unit the x values below are built on. The k-th white
// key counted from 0 starts at 414 + k * P and ends 2 units before the next one, so C4, 11 whites
// above F2, spans 414 + 11 * P to 414 + 12 * P - 2.
constexpr double P = kb::P;

// Turns a hit into text, so that an empty optional, the kind and the note can be compared as one
// string and a failing row prints readably. The note is added for keys alone, since the other
// kinds are told apart without it.
std::string show(const std::optional<KeyHit>& h) {
    if (!h) return "none";
    switch (h->kind) {
    case KeyHit::Kind::Key: return "Key " + std::to_string(h->note);
    case KeyHit::Kind::OctaveDown: return "OctaveDown";
    case KeyHit::Kind::OctaveUp: return "OctaveUp";
    case KeyHit::Kind::Case: return "Case";
    }
    // Reached only by a kind outside the enumerators above. No expected text is "?", so such a
    // value fails the comparison.
    return "?";
}

TEST(KeyboardHit, PointsOfTheLayout) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int lowest;
        double x, y;
        const char* expected;
    };
    // Each row gives the lowest note, the point in panel units and the expected text. At x 488 the
    // point is on the case at y 1200, where F is cut back for the black key, but on key 41 at y
    // 1600, where F has its full width. The point 414 + P - 1.5 falls in the 2-unit gap between
    // two whites. The octave button still answers at y 1105 and no longer at 1106, and a NaN
    // coordinate hits nothing.
    const Case cases[] = {
        {41, 3080, 1200, "none"},           {41, 1000, 1769, "none"},
        {41, 370, 1041, "Case"},            {41, nan, 1200, "none"},
        {41, 414, 1200, "Key 41"},          {41, 414 + P - 25.2, 1200, "Key 42"},
        {41, 414 + P - 25.2, 1600, "Key 41"}, {41, 488, 1200, "Case"},
        {41, 488, 1600, "Key 41"},          {41, 414 + P - 1.5, 1700, "Case"},
        {41, 414 + P + 28.2, 1200, "Case"}, {41, 414 + P + 28.24, 1200, "Key 43"},
        {42, 414, 1200, "Key 42"},          {42, 414 - 25, 1200, "Key 42"},
        {41, 1480, 1105, "OctaveUp"},       {41, 1480, 1106, "Case"},
        {41, 1437, 1074, "OctaveUp"},       {41, 1523, 1074, "OctaveUp"},
        {41, 1006, 1074, "OctaveDown"},     {41, 2603, 1074, "Case"},
        {41, 2847, 1074, "Case"},           {41, 1480, 1106.5, "Case"},
        // the lowest key has no left cut, the 44th no right cut (C6 at the top)
        {41, 415, 1123, "Key 41"},          {41, 414 + 25 * P + P - 3, 1123, "Key 84"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(kb::hit(static_cast<std::uint8_t>(c.lowest), c.x, c.y)), c.expected)
            << c.lowest << " " << c.x << " " << c.y;
}

// With 120 as the lowest note the 44 keys would run to 163, so most of the window has no MIDI
// note. The grid stays inside the keyboard, where each point must give some hit, but a key hit may
// name no note above 127.
TEST(KeyboardHit, KeysAbove127AreNeverHit) {
    for (double x = 370; x < 3080; x += 7)
        for (double y = 1110; y < 1740; y += 11) {
            const auto h = kb::hit(120, x, y);
            ASSERT_TRUE(h);
            if (h->kind == KeyHit::Kind::Key) {
                EXPECT_LE(h->note, 127);
            }
        }
    // The highest window that fits: 84 + 43 = 127, so the last white key, index 25, is still a
    // real note.
    EXPECT_EQ(show(kb::hit(84, 414 + 25 * P + 10, 1600)), "Key 127");
}

// A shift moves the lowest note by 12 and clamps it to 0..84, where 84 is 127 - 43. So 80 goes up
// to 84 rather than 92, and 5 goes down to 0. The text names the lowest note and the one 43 above
// it, capped at 127: from 84 on, the right end stays G9. The lowest note itself isn't capped, so
// 200 reads as G#15.
TEST(Keyboard, ShiftSaturatesAndRangeTexts) {
    EXPECT_EQ(kb::shifted(80, true), 84);
    EXPECT_EQ(kb::shifted(84, true), 84);
    EXPECT_EQ(kb::shifted(41, true), 53);
    EXPECT_EQ(kb::shifted(5, false), 0);
    EXPECT_EQ(kb::shifted(41, false), 29);
    EXPECT_EQ(kb::range_text(41), "F2 - C6");
    EXPECT_EQ(kb::range_text(84), "C6 - G9");
    EXPECT_EQ(kb::range_text(0), "C-1 - G2");
    EXPECT_EQ(kb::range_text(200), "G#15 - G9");
}

TEST(Keyboard, DamageBetweenSnapshots) {
    kb::KeyboardScene a;
    // No snapshot on either side means nothing to repaint, while going from none to a scene
    // repaints the whole area.
    EXPECT_TRUE(kb::damage(std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(kb::damage(a, a).empty());
    EXPECT_EQ(kb::damage(std::nullopt, a), std::vector<kb::Damage>{kb::area});
    kb::KeyboardScene b = a;
    // A pressed button isn't tracked key by key: a change in it damages the whole area.
    b.pressed = KeyHit::octave_up();
    EXPECT_EQ(kb::damage(a, b), std::vector<kb::Damage>{kb::area});
    b = a;
    // Held notes outside the window have no key to repaint, so a change in them gives no box.
    b.held.set(10); // outside the window 41..84
    b.held.set(100);
    EXPECT_TRUE(kb::damage(a, b).empty());
    b.held.set(60); // C4, white, 11 whites above F2
    b.held.set(42); // F#2, black, centred on 414 + P
    const auto d = kb::damage(a, b);
    // One box for each changed key, in rising note order whatever order the notes were set in: 42
    // first, then 60. Each box is the key's outline widened by 8 on the left and 12 on the right.
    // The black key reaches P / 4 to either side of its centre and its box ends at y 1533.96, the
    // white key's at 1740.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], (kb::Damage{414 + P - P / 4 - 8, 1114, 414 + P + P / 4 + 12, 1533.96}));
    EXPECT_EQ(d[1], (kb::Damage{414 + 11 * P - 8, 1114, 414 + 12 * P - 2 + 12, 1740}));
}

TEST(Keyboard, CropCopiesRows) {
    const auto src = band_fixture::picture(10, 8, [](int x, int y) { return band_fixture::rgba(x, y, 0); });
    // The arguments are left, top, right and bottom, with right and bottom exclusive: 7 - 2 gives
    // width 5 and 5 - 3 gives height 2. The crop's last pixel (4, 1) is therefore source pixel (6,
    // 4).
    const auto c = kb::crop(src, 2, 3, 7, 5);
    ASSERT_EQ(c.width(), 5);
    ASSERT_EQ(c.height(), 2);
    EXPECT_EQ(c.pixel(0, 0), band_fixture::rgba(2, 3, 0));
    EXPECT_EQ(c.pixel(4, 1), band_fixture::rgba(6, 4, 0));
    // An empty crop (right equal to left) and one reaching past the source width of 10 both end
    // the process with the "key crop" message, instead of giving back a picture.
    EXPECT_DEATH(kb::crop(src, 2, 3, 2, 5), "key crop");
    EXPECT_DEATH(kb::crop(src, 0, 0, 11, 5), "key crop");
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too.
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(KeyboardDrawing, FillsFollowHeldKeysAndGreyTopKeys) {
    const zt41_panel::fonts::Fonts fonts;
    kb::KeyboardScene s;
    EXPECT_EQ(count(kb::drawing(s, fonts), "url(#ivory-pressed)"), 0u);
    s.held.set(60);
    s.held.set(61);
    const std::string held = kb::drawing(s, fonts);
    // Note 60 is white and 61 black, so each pressed fill appears exactly once. The grey of keys
    // above 127 must be missing, as this window ends at 84.
    EXPECT_EQ(count(held, "url(#ivory-pressed)"), 1u);
    EXPECT_EQ(count(held, "url(#blackkey-pressed)"), 1u);
    EXPECT_EQ(count(held, ">C4<"), 1u);
    EXPECT_EQ(count(held, "#626157"), 0u);
    // F's key in full: anchor 414, right 510.923..., cut at the right for F#
    EXPECT_NE(held.find("M 414 1122 L 486.6923076923077 1122"), std::string::npos);
    // The window now covers 100..143, which leaves 143 - 128 + 1 = 16 grey keys. Notes 60 and 61
    // are still held but lie below the window.
    s.lowest = 100; // keys 128..143 are grey
    const std::string top = kb::drawing(s, fonts);
    EXPECT_EQ(count(top, "fill='#626157'"), 16u);
    s.worn = true;
    const std::string worn = kb::drawing(s, fonts);
    EXPECT_EQ(count(worn, "url(#ivory"), 0u);
    EXPECT_NE(worn.find("fill-opacity='0.28'"), std::string::npos);
}

// Band pixel of panel point (x, y) at scale 1.
std::uint32_t at(const canvas::Picture& p, int x, int y) { return p.pixel(x, y - 925); }

TEST(KeyboardRenderer, SameSceneDrawsOnceAndHeldKeysDarken) {
    for (const bool worn : {false, true}) {
        kb::Renderer r(1.0);
        auto target = *canvas::Picture::make(3108, 850);
        kb::KeyboardScene s;
        s.worn = worn;
        r.over(target, s, {0, 0, 3108, 850});
        // The counter is read after the first draw, so the second call with an equal scene must be
        // served from what the renderer kept.
        const auto draws = r.draws();
        r.over(target, s, {0, 0, 3108, 850});
        EXPECT_EQ(r.draws(), draws) << worn;
        const canvas::Picture before = r.frame();
        // The point lies on the lower part of C4, beneath the reach of the black keys, so only
        // C4's own shade is read.
        const std::uint32_t up = at(target, 1540, 1600);
        s.held.set(60);
        r.over(target, s, {0, 0, 3108, 850});
        const std::uint32_t down = at(target, 1540, 1600);
        for (int sh : {0, 8, 16}) {
            // A held key shows each colour channel at 65 percent: 200 should become 130, give or
            // take 1 in the worn look and 4 in the clean one. The top byte, alpha, is not
            // compared.
            const double expect = ((up >> sh) & 0xff) * 0.65;
            EXPECT_NEAR(((down >> sh) & 0xff), expect, worn ? 1.0 : 4.0) << worn << " " << sh;
        }
        if (worn) {
            // Outside C4's damage box nothing moved.
            const auto d = kb::damage(kb::KeyboardScene{{}, {}, 41, true}, s)[0];
            int changed_outside = 0;
            for (int y = 0; y < 850; y += 3)
                for (int x = 0; x < 3108; x += 3) {
                    // The box has fractional edges, so floor and ceil count a partly covered pixel
                    // as inside. Adding 925 takes the band row back to panel y, the unit of the
                    // box.
                    const bool in = x >= std::floor(d.x0) && x < std::ceil(d.x1) && y + 925 >= std::floor(d.y0) &&
                                    y + 925 < std::ceil(d.y1);
                    if (!in && r.frame().pixel(x, y) != before.pixel(x, y)) ++changed_outside;
                }
            EXPECT_EQ(changed_outside, 0);
        }
    }
}

TEST(KeyboardRenderer, CleanRedrawEqualsOneDocument) {
    // The clean look keeps its case and range screen between redraws; the
    // frame must still be the scene's whole drawing rendered as one document
    // with the range screen over it (black and white keys, a named C, both
    // ends of the window, several at once, releases, a pressed button).
    const std::vector<std::vector<int>> steps{{61}, {60, 61}, {41, 84, 66}, {84}, {}, {63}};
    // Renderer and reference must share the same lettering, as the frames are compared byte for
    // byte.
    const zt41_panel::fonts::Fonts fonts;
    for (const double s : {1.0, 1.5}) {
        kb::Renderer r(s);
        auto target = *canvas::Picture::make(r.frame().width(), r.frame().height());
        const std::array<int, 4> all{0, 0, target.width(), target.height()};
        kb::KeyboardScene scene;
        r.over(target, scene, all);
        for (const auto& held : steps) {
            // Clearing first makes each step release the keys of the step before, unless it holds
            // them again.
            scene.held.reset();
            for (const int n : held) scene.held.set(static_cast<std::size_t>(n));
            r.over(target, scene, all);
        }
        scene.pressed = kb::KeyHit::octave_up();
        r.over(target, scene, all);
        // The button stays pressed and 63 stays held, so this key is redrawn over a frame that
        // already shows both.
        scene.held.set(70);
        r.over(target, scene, all);
        auto whole = *canvas::Picture::make(target.width(), target.height());
        // The view box is in panel units while the size is in pixels, hence the division by the
        // scale: at 1.5 a 4662-pixel width still shows 3108 units, starting at panel y 925.
        const std::string text = zt41_panel::art::document({0, 925, whole.width() / s, whole.height() / s},
                                                           static_cast<std::uint32_t>(whole.width()),
                                                           static_cast<std::uint32_t>(whole.height()),
                                                           kb::drawing(scene, fonts));
        canvas::svg::Document::parse(text, fonts.database(), zt41_panel::fonts::family)->render(whole);
        zt41_panel::strip::worn::pixel_screen(whole, fonts, kb::built_in_glass(), 1069, 124, 348, 50,
                                              kb::range_text(scene.lowest), s);
        r.frame().flush();
        whole.flush();
        int differing = 0;
        // Rows are compared one at a time over width * 4 bytes, which leaves out any padding at a
        // row's end. The count is of differing rows, not pixels.
        for (int y = 0; y < target.height(); ++y)
            differing += std::memcmp(r.frame().row(y), whole.row(y), std::size_t(target.width()) * 4) != 0;
        EXPECT_EQ(differing, 0) << "rows differing at scale " << s;
    }
}

TEST(KeyboardRenderer, ClipOutsideTheAreaLeavesTargetAlone) {
    kb::Renderer r(1.0);
    auto target = band_fixture::picture(3108, 850, [](int x, int y) { return band_fixture::rgba(x % 256, y % 256, 9); });
    // Taken before the call, as the reference for rows 0 to 99, the only ones the clip names.
    const canvas::Picture copy = target;
    r.over(target, kb::KeyboardScene{}, {0, 0, 3108, 100});
    target.flush();
    EXPECT_EQ(std::memcmp(target.row(0), copy.row(0), 3108 * 4 * 100), 0);
}

TEST(KeyboardRenderer, CleanWoodAndRescale) {
    kb::Renderer r(1.0);
    auto target = *canvas::Picture::make(3108, 850);
    r.over(target, kb::KeyboardScene{}, {0, 0, 3108, 850});
    const std::uint32_t wood = at(target, 385, 1400);
    EXPECT_EQ((wood >> 16 & 0xff), 74u);
    EXPECT_EQ((wood >> 8 & 0xff), 51u);
    EXPECT_EQ((wood & 0xff), 37u);
    const auto draws = r.draws();
    // Rescaling resizes the frame at once, 3108 * 1.5 = 4662, and gives up the old drawing: the
    // next call must draw again although the scene is unchanged.
    r.rescale(1.5);
    EXPECT_EQ(r.frame().width(), 4662);
    auto big = *canvas::Picture::make(4662, 1275);
    r.over(big, kb::KeyboardScene{}, {0, 0, 4662, 1275});
    EXPECT_GT(r.draws(), draws);
}

// A first draw prepared apart (as a window does behind) draws what `over`
// draws; told to stop before it begins, it leaves the frame not drawn, and
// the renderer still draws the same frame when asked again.
TEST(KeyboardRenderer, PreparedApartAndStopped) {
    for (const bool worn : {false, true}) {
        SCOPED_TRACE(worn ? "worn" : "clean");
        kb::KeyboardScene s;
        s.worn = worn;
        // A window other than the default 41 shows that preparing uses the scene it is given.
        s.lowest = 53;
        kb::Renderer direct(0.5);
        auto target = *canvas::Picture::make(direct.frame().width(), direct.frame().height());
        direct.over(target, s, {0, 0, target.width(), target.height()});

        kb::Renderer apart(0.5);
        apart.prepare(s);
        // Whether a frame has been drawn is kept for each look apart, so preparing one must not
        // mark the other.
        EXPECT_TRUE(apart.drawn(worn));
        EXPECT_FALSE(apart.drawn(!worn));

        const std::atomic<bool> halt{true};
        kb::Renderer stopped(0.5);
        stopped.prepare(s, &halt);
        EXPECT_FALSE(stopped.drawn(worn));
        // The same renderer is asked again without a stop flag, so nothing of the halted attempt
        // may remain in the way.
        stopped.prepare(s);
        for (const kb::Renderer* r : {&apart, &stopped}) {
            r->frame().flush();
            direct.frame().flush();
            EXPECT_EQ(0, std::memcmp(r->frame().row(0), direct.frame().row(0),
                                     static_cast<std::size_t>(r->frame().stride()) * r->frame().height()));
        }
    }
}

} // namespace
