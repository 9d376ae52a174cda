// The pointer's rules: click or drag, double presses, the PITCH wheel's rest,
// wheel steps, operable controls, the compact window's hit and the lower
// band's switch readouts.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/pointer.hpp"

namespace {

using namespace zt41_plugin::editor;
using zt41_panel::interact::PanelHit;
using std::chrono::milliseconds;

// The id must name a control in the table, since the lookup's result is dereferenced as it is.
std::size_t row(std::string_view id) { return *zt41_panel::controls::index(id); }

// Only the vertical delta varies between tests; the other numbers stay 0.
xshell::WheelScrolled pixels(double dy) { return {xshell::WheelScrolled::Unit::Pixels, 0, dy, 0}; }
xshell::WheelScrolled lines(double dy) { return {xshell::WheelScrolled::Unit::Lines, 0, dy, 0}; }

TEST(EditorPointer, ClickOrDragAndDoublePresses) {
  struct Move {
    double dx, dy;
    bool drag;
  };
  // These rows fit a limit of 3 on |dx| + |dy|, with 3 itself still a click. (2, 2) adds up to 4
  // and drags, although its straight-line length is only about 2.83.
  const Move moves[] = {{3, 0, false},  {0, -3, false}, {2, 1, false},    {-1.5, 1.5, false},
                        {4, 0, true},   {2, 2, true},   {0, -3.01, true}, {-4, 0, true}};
  for (const auto& m : moves)
    EXPECT_EQ(past_slop(m.dx, m.dy), m.drag) << m.dx << "," << m.dy;

  // Two presses: when each was read, and the X server's time of each (ms).
  const Instant t0{std::chrono::seconds(9)};
  struct Case {
    const char* what;
    int read_ms;  // the second press read this long after the first
    // Unsigned 32-bit milliseconds, which start again from 0 after about 49.7 days, so a later
    // press can carry a smaller number.
    std::optional<std::uint32_t> first, second;
    bool twice;
  };
  // With both stamps present the server's times decide and the reading times are ignored; with
  // either one missing, the reading times decide. The gap must be under 400 ms. Across the wrap,
  // 0xffffff9c is 100 ms before 0, so a second press at 100 comes 200 ms later. Taken the same
  // way, 4990 after 5000 is a gap of almost the whole 32-bit range, so it is no double press.
  const Case cases[] = {
      {"read 399 ms apart, no server times", 399, std::nullopt, std::nullopt, true},
      {"read 400 ms apart, no server times", 400, std::nullopt, std::nullopt, false},
      {"a reading clock that went back", -10, std::nullopt, std::nullopt, false},
      {"made 700 ms apart, read 79 ms apart", 79, 5000, 5700, false},
      {"made 399 ms apart, read 900 ms apart", 900, 5000, 5399, true},
      {"made 400 ms apart, read together", 0, 5000, 5400, false},
      {"made 200 ms apart across the server clock's wrap", 200, 0xffffff9c, 100, true},
      {"made 500 ms apart across the wrap, read 100 ms apart", 100, 0xffffff9c, 400, false},
      {"the second stamped before the first", 100, 5000, 4990, false},
      {"only the second stamped: read 100 ms apart", 100, std::nullopt, 9000, true},
      {"only the first stamped: read 700 ms apart", 700, 5000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const PressTime first{t0, c.first}, second{t0 + milliseconds(c.read_ms), c.second};
    EXPECT_EQ(is_double(first, second), c.twice) << c.what;
    // Without an earlier press nothing can be double, however the second is stamped.
    EXPECT_FALSE(is_double(std::nullopt, second)) << c.what;
  }
}

TEST(EditorPointer, OnlyThePitchWheelReturnsToCentre) {
  struct Case {
    const char* id;
    float let_go, rests;
  };
  // 0.03 and 0.035 away from the centre still snap, 0.05 does not. The mod wheel stays at 0.52,
  // well inside that distance, because the control's row counts as well as the value.
  const Case cases[] = {{"pitch_wheel", 0.53f, 0.5f}, {"pitch_wheel", 0.55f, 0.55f}, {"pitch_wheel", 0.465f, 0.5f},
                        {"pitch_wheel", 0.0f, 0.0f},  {"mod_wheel", 0.52f, 0.52f},   {"cutoff", 0.5f, 0.5f}};
  for (const auto& c : cases)
    EXPECT_EQ(snaps_to_centre(row(c.id), c.let_go) ? 0.5f : c.let_go, c.rests) << c.id << " " << c.let_go;
}

TEST(EditorPointer, WheelStepsFromLinesAndFromPixels) {
  double acc = 0;
  int steps = 0;
  // The deltas add up in acc across calls: 10, 20 and 30 give nothing, the fourth reaches 40 and
  // gives a step, so 120 pixels make three.
  for (int i = 0; i < 12; ++i) steps += wheel_step(pixels(10), acc);
  EXPECT_EQ(steps, 3) << "twelve 10-pixel deltas";
  EXPECT_EQ(acc, 0.0) << "the remainder restarts after each step";
  // Three times -13 is -39, one pixel short of a step; the next -1 completes it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wheel_step(pixels(-13), acc), 0);
  EXPECT_EQ(wheel_step(pixels(-1), acc), -1);
  // A delta in lines steps at once and only its sign counts: 2 lines give one step, and half a
  // line gives a whole one.
  EXPECT_EQ(wheel_step(lines(2), acc), 1);
  EXPECT_EQ(wheel_step(lines(-0.5), acc), -1);
  EXPECT_EQ(wheel_step(lines(0), acc), 0);
  // Not-a-number must give no step.
  EXPECT_EQ(wheel_step(pixels(std::numeric_limits<double>::quiet_NaN()), acc), 0);

  // Text lists: fractions carry over until the direction turns.
  double rest = 0;
  EXPECT_EQ(wheel_lines(pixels(27), 36, rest), 0);
  // With 36 pixels to a line, each 27 is 0.75 of a line: the two add up to 1.5, so one line is
  // returned and 0.5 is kept.
  EXPECT_EQ(wheel_lines(pixels(27), 36, rest), 1);
  EXPECT_NEAR(rest, 0.5, 1e-12);
  EXPECT_EQ(wheel_lines(pixels(-27), 36, rest), 0) << "a turn first forgets the rest";
  // Had the 0.5 been carried through the turn, the rest would be -0.25. The fraction is cut
  // towards zero, so -0.75 is not yet a line.
  EXPECT_NEAR(rest, -0.75, 1e-12);
  EXPECT_EQ(wheel_lines(lines(-3), 36, rest), -3);
}

TEST(EditorPointer, DetuneAndVoicesAreOperableOnlyWhereTheyAct) {
  struct Case {
    bool doubled, poly, unison;
    float width;
    bool detune, voices;
  };
  // Detune follows doubled alone. Voices acts with poly or unison, or with a width above 0 while
  // doubled is off: at width 30, turning doubled on takes voices away unless poly is on.
  const Case cases[] = {
      {false, false, false, 0.0f, false, false}, {true, false, false, 0.0f, true, false},
      {false, true, false, 0.0f, false, true},   {false, false, true, 0.0f, false, true},
      {false, false, false, 30.f, false, true},  {true, false, false, 30.f, true, false},
      {true, true, false, 30.f, true, true},
  };
  for (const auto& c : cases) {
    // Fresh parameters for each case, so that nothing set by an earlier row carries over.
    zt41_plugin::params::Zt41Params params;
    params.doubled.set_plain_value(c.doubled);
    params.poly.set_plain_value(c.poly);
    params.unison.set_plain_value(c.unison);
    params.spread.set_plain_value(c.width);
    EXPECT_EQ(operable(params, row("double")), c.detune);
    EXPECT_EQ(operable(params, row("voices")), c.voices) << c.doubled << c.poly << c.unison << c.width;
    EXPECT_TRUE(operable(params, row("cutoff")));
  }
}

TEST(EditorPointer, CompactWindowHitsAndItsResizeCorner) {
  const zt41_panel::fonts::Fonts fonts;
  const auto layout = zt41_panel::art::Layout::measure_in(fonts, false);
  const double visible = 1041.0;  // a compact window's visible height in units
  // The point comes from the control table, so the check follows the control if it is moved.
  const auto glide = zt41_panel::controls::table[row("glide")].centre();
  EXPECT_EQ(panel_hit(layout, false, visible, glide.x, glide.y), PanelHit::control(row("glide")));
  // The corner is measured from the visible bottom edge: 10 units above it resizes, while 45 above
  // it at the same x gets whatever the plain panel hit gives.
  EXPECT_EQ(panel_hit(layout, false, visible, 3080, visible - 10), PanelHit::resize_corner());
  EXPECT_EQ(panel_hit(layout, false, visible, 3080, visible - 45), zt41_panel::interact::hit(layout, 3080, visible - 45));
  EXPECT_FALSE(panel_hit(layout, false, visible, 3000, -1));
  // The point lies inside the 1200 units visible, so it is the compact face's own end that refuses
  // it; the same point reaches the panel below, where the flag is true.
  EXPECT_FALSE(panel_hit(layout, false, 1200, 500, 1100)) << "below the compact face";
  // The visible height is itself outside: y must stay below it.
  EXPECT_FALSE(panel_hit(layout, false, visible, 3080, visible)) << "outside the window";
  EXPECT_EQ(panel_hit(layout, true, 1775, 500, 1100), zt41_panel::interact::hit(layout, 500, 1100));
  EXPECT_FALSE(panel_hit(layout, true, 1775, std::numeric_limits<double>::quiet_NaN(), 10));
}

TEST(EditorPointer, LowerBandLearnablesAndSwitchReadouts) {
  struct Case {
    std::uint8_t group;
    std::size_t index;
    std::uint8_t learnable;
  };
  // In group 0 the index matters, the third entry having a learnable of its own; in the other
  // groups listed the number is the group plus one, whatever the index.
  for (const auto& c : std::vector<Case>{{0, 0, 0}, {0, 1, 0}, {0, 2, 1}, {1, 0, 2}, {1, 1, 2}, {2, 0, 3}, {2, 1, 3},
                                         {3, 0, 4}})
    EXPECT_EQ(band_learnable(c.group, c.index), c.learnable) << int(c.group) << "," << c.index;

  // WIDTH at 0.3: a click turns it off, a later click brings 0.3 back.
  float remembered = 0.5f;
  // The click also writes 0.3 over the remembered 0.5, which the next line depends on.
  EXPECT_EQ(switch_readout_click(0.3f, remembered), 0.0f);
  EXPECT_EQ(switch_readout_click(0.0f, remembered), 0.3f);
  // A value that is not a number gives nothing to set, rather than switching off or on.
  EXPECT_EQ(switch_readout_click(std::numeric_limits<float>::quiet_NaN(), remembered), std::nullopt);
  float fresh = 0.5f;
  EXPECT_EQ(switch_readout_click(0.0f, fresh), 0.5f) << "the value remembered when the editor opened";
}

} // namespace
