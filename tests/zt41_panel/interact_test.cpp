/*
 * Checks the pure functions that turn pointer input on the panel into results: `hit` maps a point
 * to a target, and `drag`, `step` and `click` map a gesture and a value to a new value between 0
 * and 1. Most tests run a table of cases through one function, naming controls by id and looking
 * them up in the shared control table. The hit tests also need the legend positions, which depend
 * on font measurements; one layout is measured on first use and shared between them. An empty
 * optional stands for a point over nothing, or for a gesture the control does not answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/interact.hpp"

namespace {

namespace c = zt41_panel::controls;
namespace ia = zt41_panel::interact;
using ia::PanelHit;

// The fonts are declared first because the layout is measured from them. Both are built on the
// first call, and the returned reference stays valid for the rest of the run.
const zt41_panel::art::Layout& layout() {
    static const zt41_panel::fonts::Fonts fonts;
    static const auto measured = zt41_panel::art::Layout::measure_in(fonts, false);
    return measured;
}

// The id must exist in the control table, since the lookup's result is dereferenced unchecked.
std::size_t row(const char* id) { return *c::index(id); }

struct HitCase {
    const char* what;
    double x, y;
    std::optional<PanelHit> expected;
};

// Cases come in pairs around a limit: 62 from a small knob's centre still hits, 62.01 does not.
// Where areas overlap the earlier row wins: the mod wheel's box starts at 246 - 63 = 183, so x =
// 185 lies in it as well, yet the pitch wheel is returned.
TEST(PanelHitTest, BoundsAreInclusiveAndEarlierRowsWin) {
    const HitCase cases[] = {
        {"small knob at 62", 126 + 62, 610, PanelHit::control(row("glide"))},
        {"small knob past 62", 126 + 62.01, 610, std::nullopt},
        {"large knob at 73", 820, 503 + 73, PanelHit::control(row("osc2_frequency"))},
        {"large knob past 73", 820, 503 + 73.01, std::nullopt},
        {"rocker corner", 1419 + 58, 300 + 29, PanelHit::control(row("osc1_on"))},
        {"rocker past its edge", 1419 + 58.01, 300, std::nullopt},
        {"standing rocker", 480 + 31.5, 715 - 59.5, PanelHit::control(row("osc3_control"))},
        {"vertical lever corner", 3023 - 58, 396 + 64, PanelHit::control(row("quality"))},
        {"vertical lever right edge", 3023 + 28.01, 396, std::nullopt},
        {"horizontal lever corner", 256 + 64, 1098 + 48, PanelHit::control(row("note_priority"))},
        {"horizontal lever left edge", 256 - 60.01, 1098, std::nullopt},
        {"wheel corner", 246 + 63, 1543 - 138.25, PanelHit::control(row("mod_wheel"))},
        {"both wheels: the pitch wheel comes first", 185, 1543, PanelHit::control(row("pitch_wheel"))},
        {"lower band knob", 2641, 1601 + 62, PanelHit::control(row("level"))},
        {"power switch corner", 3023 + 26, 710 - 64, PanelHit::power_switch()},
        {"right of the power switch", 3023 + 26.01, 710, std::nullopt},
        {"far corner of the face", 3108, 1775, PanelHit::resize_corner()},
        {"resize corner top left", 3018, 1715, PanelHit::resize_corner()},
        {"left of the resize corner", 3017.99, 1775, std::nullopt},
        {"empty panel", 1500, 800, std::nullopt},
    };
    for (const HitCase& k : cases) EXPECT_EQ(ia::hit(layout(), k.x, k.y), k.expected) << k.what;
}

TEST(PanelHitTest, LegendSpotsComeBeforeTheSwitchBody) {
    const auto& l = layout();
    for (const char* id : {"osc1_range", "osc2_waveform", "osc3_waveform"}) {
        const std::size_t r = row(id);
        const c::Control& sw = c::table[r];
        const c::Point centre = sw.centre();
        for (int k = 0; k < 6; ++k) {
            const c::Point spot = ia::legend_spot(l, sw.style, k);
            // Offsets are counted from the spot's centre, which is itself relative to the switch's
            // centre.
            const auto at = [&](double ox, double oy) {
                return ia::hit(l, centre.x + spot.x + ox, centre.y + spot.y + oy);
            };
            const auto legend = PanelHit::legend(r, static_cast<std::uint8_t>(k));
            EXPECT_EQ(at(0, 0), legend) << id << " " << k;
            // The spot's box reaches 18 across and 14 up and down (a hair
            // inside and outside, as the spot itself is in hundredths).
            EXPECT_EQ(at(17.999, -13.999), legend) << id << " " << k;
            EXPECT_EQ(at(-17.999, 13.999), legend) << id << " " << k;
            // Just outside the box the point may still land on the switch or on another spot, so
            // the check is only that this legend is not the answer.
            EXPECT_NE(at(18.001, 0), legend) << id << " " << k;
            EXPECT_NE(at(0, -14.001), legend) << id << " " << k;
        }
        // Within 60 of the centre and on no spot: the switch itself.
        EXPECT_EQ(ia::hit(l, centre.x, centre.y + 60), PanelHit::control(r)) << id;
        // This point is about 36 from the centre, as the root of 30² + 20². The one before it lies
        // exactly on the limit of 60, which is inclusive.
        EXPECT_EQ(ia::hit(l, centre.x + 30, centre.y - 20), PanelHit::control(r)) << id;
    }
}

TEST(PanelHitTest, LegendSpotsAreTheMeasuredRadiiAlongTheirRays) {
    const auto& l = layout();
    for (std::uint8_t style = 0; style < 3; ++style)
        for (int k = 0; k < 6; ++k) {
            const c::Point spot = ia::legend_spot(l, style, k);
            // The six rays are 33.5 degrees apart and symmetric about straight up, from -83.75 to
            // 83.75. y grows downwards, hence the minus before the cosine. With radius 89, legend
            // 0 lies at about (-88.47, -9.69).
            const double a = (-83.75 + 33.5 * k) * M_PI / 180.0;
            // Spots are rounded to hundredths, so each coordinate may be off by half a hundredth.
            EXPECT_NEAR(spot.x, l.radii[style][k] * std::sin(a), 0.005);
            EXPECT_NEAR(spot.y, -l.radii[style][k] * std::cos(a), 0.005);
            EXPECT_DOUBLE_EQ(std::round(spot.x * 100), spot.x * 100);
        }
}

TEST(PanelHitTest, AnEarlierRowsLegendWinsOverALaterRocker) {
    // Legend 0 of OSCILLATOR-3 RANGE reaches over the standing OSC. 3 CONTROL
    // rocker's right edge (x up to 511.5).
    const auto& l = layout();
    const std::size_t range = row("osc3_range");
    const c::Point centre = c::table[range].centre();
    const c::Point spot = ia::legend_spot(l, 0, 0);
    const double x = 511, y = centre.y + spot.y;
    // These two checks prove that the point lies in both boxes. Without them, a changed layout
    // could move the spot off the rocker and the test would pass without trying the overlap.
    ASSERT_LE(std::fabs(x - (centre.x + spot.x)), 18);
    ASSERT_LE(std::fabs(y - 715), 59.5);
    EXPECT_EQ(ia::hit(l, x, y), PanelHit::legend(range, 0));
}

// dx and dy are the whole movement since the drag began, and `start` is the value at that moment.
// Upward movement has a negative dy.
struct DragCase {
    const char* id;
    bool fine;
    double start, dx, dy;
    std::optional<double> expected;
};

TEST(PanelDrag, FollowsEachKindsRule) {
    // A knob crosses its range in 240 units and a wheel in 160, ten times more with `fine`. VOICES
    // then snaps to eighths: 15 units give 0.5625, or 4.5 eighths, rounded to 0.625. A
    // six-position switch moves one position per 30 units, or 60 with `fine`, to the right or up;
    // 44 is still one position, 45 is two. Its start is limited first, so 7.0 counts as 1.0 and
    // one position back is 0.8. Rockers and levers do not drag.
    const DragCase cases[] = {
        {"glide", false, 0.5, 0, -24, 0.6},
        {"glide", true, 0.5, 0, -24, 0.51},
        {"glide", false, 0.5, 500, 0, 0.5},
        {"glide", false, 0.5, 0, 240, 0.0},
        {"glide", false, 0.9, 0, -240, 1.0},
        {"voices", false, 0.5, 0, -15, 0.625},
        {"voices", false, 0.5, 0, -14, 0.5},
        {"osc1_range", false, 0.4, 30, 0, 0.6},
        {"osc1_range", false, 0.4, 44, 0, 0.6},
        {"osc1_range", false, 0.4, 45, 0, 0.8},
        {"osc1_range", false, 0.4, 0, -30, 0.6},
        {"osc1_range", false, 0.4, -15, 0, 0.2},
        {"osc1_range", true, 0.4, 60, 0, 0.6},
        {"osc1_range", true, 0.4, 89, 0, 0.6},
        {"osc1_range", false, 1.0, 300, 0, 1.0},
        {"osc1_range", false, 0.9, 0, 0, 1.0},
        {"osc1_range", false, 7.0, -30, 0, 0.8},
        {"mod_wheel", false, 0.5, 0, -16, 0.6},
        {"mod_wheel", true, 0.5, 0, -16, 0.51},
        {"mod_wheel", false, 0.5, 0, 100, 0.0},
        {"osc1_on", false, 0.0, 0, -100, std::nullopt},
        {"quality", false, 0.5, 0, -100, std::nullopt},
    };
    for (const DragCase& k : cases) {
        const auto got = ia::drag(c::table[row(k.id)], k.fine, k.start, k.dx, k.dy);
        // Stops the test on a mismatch, so that the dereference below has a value on both sides.
        ASSERT_EQ(got.has_value(), k.expected.has_value()) << k.id << " " << k.dx << " " << k.dy;
        if (got) {
            EXPECT_NEAR(*got, *k.expected, 1e-12) << k.id << " " << k.dx << " " << k.dy;
        }
    }
}

TEST(PanelDrag, VoicesAlwaysLandsOnEighths) {
    const c::Control& voices = c::table[row("voices")];
    // Neither the start 0.37 nor the increment 7.3 fits the eighths, so the results are whole
    // eighths only if they are snapped. The range also runs past both ends of the knob.
    for (double dy = -300; dy <= 300; dy += 7.3)
        for (bool fine : {false, true}) {
            const double v = *ia::drag(voices, fine, 0.37, 0, dy);
            EXPECT_DOUBLE_EQ(v * 8, std::round(v * 8)) << dy;
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 1);
        }
}

struct StepCase {
    const char* id;
    bool up, fine;
    double value, expected;
};

TEST(PanelStep, FollowsEachKindsRule) {
    // A knob moves by 0.02 and a wheel by 0.05, a tenth of that with `fine`. Controls with
    // positions move to a neighbouring one and stop at the ends; `fine` does not shorten the
    // switch's step. A value between positions ends on a position: VOICES goes from 0.3 up to
    // 0.375. A rocker goes to 1 or 0 by direction alone, whatever its value was.
    const StepCase cases[] = {
        {"voices", true, false, 0.5, 0.625},  {"voices", false, false, 0.0, 0.0},
        {"voices", true, true, 1.0, 1.0},     {"voices", true, false, 0.3, 0.375},
        {"glide", true, false, 0.5, 0.52},    {"glide", false, true, 0.5, 0.498},
        {"glide", true, false, 0.99, 1.0},    {"glide", false, false, 0.01, 0.0},
        {"osc1_range", true, false, 1.0, 1.0}, {"osc1_range", false, false, 0.4, 0.2},
        {"osc1_range", true, true, 0.5, 0.8}, {"osc1_on", false, false, 1.0, 0.0},
        {"osc1_on", false, false, 0.0, 0.0},  {"osc1_on", true, false, 0.7, 1.0},
        {"quality", true, false, 0.5, 1.0},   {"quality", true, false, 1.0, 1.0},
        {"note_priority", false, false, 0.0, 0.0}, {"note_priority", false, false, 0.6, 0.0},
        {"pitch_wheel", true, false, 0.5, 0.55}, {"pitch_wheel", false, true, 0.5, 0.495},
    };
    for (const StepCase& k : cases)
        EXPECT_NEAR(ia::step(c::table[row(k.id)], k.up, k.fine, k.value), k.expected, 1e-12)
            << k.id << " " << k.value << (k.up ? " up" : " down");
}

// dx and dy give the click's place relative to the control's centre.
struct ClickCase {
    const char* id;
    double value, dx, dy;
    std::optional<double> expected;
};

TEST(PanelClick, FollowsEachKindsRule) {
    // A rotary switch advances when clicked at or right of its centre and goes back when clicked
    // left of it, stopping at the ends. A rocker toggles, with 0.5 already counting as on. A lever
    // ignores its old value: up to 16 from the centre selects the middle, beyond that the end on
    // that side, measured only along its own axis. Knobs and wheels do not answer clicks.
    const ClickCase cases[] = {
        {"osc1_range", 0.4, 0, 0, 0.6},        {"osc1_range", 0.4, -0.01, 0, 0.2},
        {"osc1_range", 1.0, 5, 0, 1.0},        {"osc1_range", 0.0, -5, 0, 0.0},
        {"osc1_on", 0.49, 0, 0, 1.0},          {"osc1_on", 0.5, 0, 0, 0.0},
        {"note_priority", 0.0, 16, 0, 0.5},    {"note_priority", 0.0, 16.01, 0, 1.0},
        {"note_priority", 1.0, -16.01, 0, 0.0}, {"quality", 0.0, 0, -16, 0.5},
        {"quality", 0.0, 0, -16.01, 1.0},      {"quality", 1.0, 0, 16.01, 0.0},
        {"quality", 1.0, 100, 16, 0.5},        {"glide", 0.5, 0, 0, std::nullopt},
        {"pitch_wheel", 0.5, 0, 0, std::nullopt},
    };
    for (const ClickCase& k : cases) {
        const auto got = ia::click(c::table[row(k.id)], k.value, k.dx, k.dy);
        ASSERT_EQ(got.has_value(), k.expected.has_value()) << k.id;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *k.expected) << k.id << " " << k.dx << " " << k.dy;
        }
    }
}

TEST(PanelValues, NonFiniteInputsStillGiveValuesInRange) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    // Goes through the whole control table, so a newly added control is covered as well. The bad
    // number is tried as the value and as the movement, because limiting one does not limit the
    // other.
    for (const c::Control& ctl : c::table)
        for (double b : bad) {
            // No value is accepted, as some kinds ignore a gesture. NaN is rejected, since both
            // comparisons are false for it; a clamp made of plain comparisons would pass it on
            // unchanged.
            const auto in_range = [](std::optional<double> v) { return !v || (*v >= 0 && *v <= 1); };
            EXPECT_TRUE(in_range(ia::drag(ctl, false, b, 0, 0))) << ctl.id;
            EXPECT_TRUE(in_range(ia::drag(ctl, false, 0.5, b, b))) << ctl.id;
            EXPECT_TRUE(in_range(ia::step(ctl, true, false, b))) << ctl.id;
            EXPECT_TRUE(in_range(ia::click(ctl, b, 0, 0))) << ctl.id;
        }
}

} // namespace
