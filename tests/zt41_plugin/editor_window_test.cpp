// The open editor without an X server: the frame step, the size exchange
// with the host, the frame composition's snapshots and what closing releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/editor_setup.hpp"
#include "temp_dir.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/pointer.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

using namespace zt41_plugin::editor;
using zt41_plugin::params::Zt41Params;
using zt41_plugin_test::TempDir;
using ParamPtr = hostwire::params::internals::ParamPtr;

// A host whose answers to size requests the test chooses, recording gestures.
class HostGui final : public hostwire::context::gui::GuiContext {
public:
  bool accept = true;
  bool follows = false;
  int resize_requests = 0;
  std::vector<std::pair<char, float>> calls;  // 'b', 's' (value), 'e'
  // Run inside each size request (the host reading what it is asked).
  std::function<void()> on_request;

  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override {
    ++resize_requests;
    if (on_request) on_request();
    return accept;
  }
  bool resize_response_will_follow() const override { return follows; }
  void raw_begin_set_parameter(ParamPtr) override { calls.push_back({'b', 0}); }
  void raw_set_parameter_normalized(ParamPtr p, float v) override {
    calls.push_back({'s', v});
    p.set_normalized_value(v);
  }
  void raw_end_set_parameter(ParamPtr) override { calls.push_back({'e', 0}); }
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}
};

// The shell's window as the handler sees it, without a display.
class FakeWindow final : public xshell::Window {
public:
  std::vector<std::pair<double, double>> resizes;
  xcb_connection_t* connection() const noexcept override { return nullptr; }
  xcb_window_t id() const noexcept override { return 0; }
  double scale() const noexcept override { return 1; }
  void resize(double w, double h) override { resizes.emplace_back(w, h); }
  void set_cursor(std::string_view) override {}
  // The host's window (none: not watched).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> parent;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> parent_size() const noexcept override { return parent; }
};

struct Rig {
  TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<HostGui> gui = std::make_shared<HostGui>();
  std::shared_ptr<Zt41Params> params = std::make_shared<Zt41Params>();
  std::shared_ptr<zt41_plugin::editor::Meters> meters = std::make_shared<zt41_plugin::editor::Meters>();
  std::shared_ptr<zt41_plugin::local_notes::LocalNotes> notes =
      std::make_shared<zt41_plugin::local_notes::LocalNotes>();
  std::shared_ptr<HostKeys> host_keys = std::make_shared<HostKeys>();
  FakeWindow window;

  Setup setup(std::uint32_t width = 860) {
    // No update check and no browser are ever started by these tests.
    return zt41_test::offline_editor_setup(dir.path(), gui, params, meters, notes, width, [this] { return now; });
  }
  // A compact window unless the lower panel is asked for.
  std::unique_ptr<PanelWindow> open(std::uint32_t width = 860, bool panel = false) {
    params->editor_panel->store(panel);
    host_keys->wanted.store(true);
    return std::make_unique<PanelWindow>(window, setup(width), host_keys);
  }
  // A compact window shown at 860 logical pixels in a host's window of that
  // size, having asked for 1380: the size is held until the host's window
  // has it, with the 860 frame on screen.
  std::unique_ptr<PanelWindow> holding_1380() {
    auto w = open();
    window.parent = std::pair{860u, logical_height(860, false)};
    w->on_frame(window);
    w->editing.requested_width = 1380;
    w->on_frame(window);
    return w;
  }
  void advance(double seconds) {
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

// ---- Values of the lower band and the size menu ------------------------------------

TEST(EditorValues, ReadoutTexts) {
  struct Case {
    double db;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{-0.04, "0.0"}, {0.049, "0.0"}, {-9.94, "-9.9"}, {9.949, "9.9"},
                                         {-12.42, "-12"}, {9.95, "10"}, {24, "24"}, {NAN, "0.0"}}) {
    EXPECT_EQ(decibel_text(c.db), c.text) << c.db;
  }
  EXPECT_EQ(detune_text(0.1234), "12.3");
  EXPECT_EQ(detune_text(0.12), "12");
  EXPECT_EQ(detune_text(NAN), "0");
  // The built-in curve's correction at the top of DRIVE and between points.
  const std::array<float, 4> built_in{-4.74f, -8.43f, -10.95f, -12.42f};
  EXPECT_NEAR(auto_gain_correction(24, built_in), -12.42, 1e-6);
  EXPECT_NEAR(auto_gain_correction(30, built_in), -12.42, 1e-6);
  EXPECT_NEAR(auto_gain_correction(3, built_in), -2.37, 1e-6);
  EXPECT_EQ(auto_gain_correction(INFINITY, built_in), 0);
}

TEST(EditorValues, MeterPositions) {
  EXPECT_EQ(meter_position(0), 0);
  EXPECT_EQ(meter_position(-1), 0);
  EXPECT_EQ(meter_position(NAN), 0);
  EXPECT_EQ(meter_position(INFINITY), 0);
  EXPECT_EQ(meter_position(1), 1);
  EXPECT_EQ(meter_position(4), 1);
  EXPECT_NEAR(meter_position(std::pow(10.f, -21.f / 20)), 0.5, 1e-6);
  EXPECT_EQ(meter_position(1e-5f), 0);
}

TEST(EditorValues, SizeMenu) {
  const auto unknown = size_entries(std::nullopt, false);
  const std::vector<std::uint32_t> widths{1035, 1380, 1725, 2070, 2760, 1380};
  ASSERT_EQ(unknown.size(), widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) {
    EXPECT_EQ(unknown[i].width, widths[i]) << unknown[i].label;
    EXPECT_TRUE(unknown[i].fits);
  }
  EXPECT_EQ(unknown.back().label, "FIT TO SCREEN");
  // 1920 x 1040: 2070 is too wide; 1725 fits compact (578 high) and tall (985),
  // and fitting gives min(1536, 0.8 x 1040 x 3108 / 1775 = 1457).
  for (const bool tall : {false, true}) {
    const auto screen = size_entries(std::pair{1920u, 1040u}, tall);
    EXPECT_TRUE(screen[2].fits);
    EXPECT_FALSE(screen[3].fits);
    EXPECT_EQ(screen[5].width, 1457u);
  }
  // 1800 x 900: 1725 is too high only in the tall window (985 > 900).
  EXPECT_TRUE(size_entries(std::pair{1800u, 900u}, false)[2].fits);
  EXPECT_FALSE(size_entries(std::pair{1800u, 900u}, true)[2].fits);
}

TEST(EditorValues, PitchWheelSnaps) {
  EXPECT_TRUE(snaps_to_centre(44, 0.53));
  EXPECT_TRUE(snaps_to_centre(44, 0.46));
  EXPECT_FALSE(snaps_to_centre(44, 0.55));
  EXPECT_FALSE(snaps_to_centre(45, 0.5));  // the modulation wheel never snaps
  EXPECT_FALSE(snaps_to_centre(10, 0.5));
}

// ---- The QUALITY window's motion ----------------------------------------------------

TEST(EditorMotion, WindowsChangeOneAtATime) {
  zt41_plugin::opening::Motion m;
  m.lo = 1;
  // HI asked: LO closes first at 1/1.25 per second, HI stays shut meanwhile.
  m.step(1, 0.5, 0);
  EXPECT_NEAR(m.lo, 0.6, 1e-12);
  EXPECT_EQ(m.hi, 0);
  m.step(1, 1.0, 0);
  EXPECT_EQ(m.lo, 0);
  EXPECT_EQ(m.hi, 0);
  m.step(1, 0.875, 0);
  EXPECT_NEAR(m.hi, 0.5, 1e-12);
  m.step(1, 5, 0);
  EXPECT_EQ(m.hi, 1);
}

TEST(EditorMotion, LevelRunAndSleep) {
  zt41_plugin::opening::Motion m;
  m.lo = 1;
  m.step(0, 0.05, 1);  // rises with tau 0.05 s
  EXPECT_NEAR(m.level, 1 - std::exp(-1.0), 1e-12);
  EXPECT_NEAR(m.run, 1 - std::exp(-0.15), 1e-12);
  EXPECT_GT(m.wheel_angle, 0);
  for (int i = 0; i < 300; ++i) m.step(0, 0.033, 1);
  EXPECT_EQ(m.level, 1);  // snapped within 0.001
  EXPECT_EQ(m.run, 1);
  EXPECT_LT(m.wheel_angle, 360);
  EXPECT_EQ(m.sleep_time, 0);
  // Silence: the hamster slows to a stop, then sleeps.
  for (int i = 0; i < 300; ++i) m.step(0, 0.033, 0);
  EXPECT_EQ(m.run, 0);
  EXPECT_GT(m.sleep_time, 1);
  // Garbage input counts as nothing.
  const auto before = m;
  m.step(0, NAN, NAN);
  EXPECT_EQ(m.level, before.level);
  EXPECT_EQ(m.sleep_time, before.sleep_time);
}

// ---- The frame composition --------------------------------------------------------

TEST(EditorFrame, ComposesOnceThenOnlyOnChange) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  EXPECT_TRUE(e.draw());
  ASSERT_TRUE(e.composed);
  EXPECT_EQ(e.composed->width(), 860);
  EXPECT_EQ(e.composed->height(), static_cast<int>(logical_height(860, false)));
  EXPECT_FALSE(e.damage);  // the first frame is whole
  rig.advance(0.015);
  EXPECT_FALSE(e.draw());

  // One knob changes: a damage list, and the picture equals a full composition.
  rig.params->cutoff.set_normalized_value(0.9f);
  rig.advance(0.015);
  ASSERT_TRUE(e.draw());
  ASSERT_TRUE(e.damage);
  EXPECT_FALSE(e.damage->empty());
  const canvas::Picture incremental = *e.composed;
  e.composed.reset();
  rig.advance(0.015);
  ASSERT_TRUE(e.draw());
  EXPECT_FALSE(e.damage);
  for (int y = 0; y < incremental.height(); ++y) {
    ASSERT_TRUE(std::equal(incremental.row(y), incremental.row(y) + incremental.width(), e.composed->row(y)))
        << "row " << y;
  }
}

TEST(EditorFrame, BandReadouts) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  rig.params->drive.set_plain_value(24);
  rig.params->auto_gain.set_plain_value(true);
  rig.params->doubled.set_plain_value(true);
  rig.params->double_.set_plain_value(12.34f);
  rig.params->poly.set_plain_value(true);
  rig.params->voices.set_plain_value(2);
  e.draw();
  const auto& r = e.strip_scene.readouts;
  using zt41_panel::strip::Readout;
  auto at = [&](Readout x) { return r[static_cast<std::size_t>(x)]; };
  EXPECT_EQ(at(Readout::AutoGain).text, "-12");
  EXPECT_TRUE(at(Readout::AutoGain).lit);
  EXPECT_EQ(at(Readout::Drive).text, "24");
  EXPECT_EQ(at(Readout::Detune).text, "12.3");
  EXPECT_EQ(at(Readout::Voices).text, "2");
  EXPECT_EQ(e.strip_scene.levels.size(), 2u);

  // DRIVE at 0: the AUTO GAIN readout is empty and dark.
  rig.params->drive.set_plain_value(0);
  rig.advance(0.015);
  e.draw();
  EXPECT_EQ(at(Readout::AutoGain).text, "");
  EXPECT_FALSE(at(Readout::AutoGain).lit);
  // INNER above 0 with WIDTH at 0 shows its value dark.
  rig.params->inner.set_plain_value(40);
  rig.params->spread.set_plain_value(0);
  rig.advance(0.015);
  e.draw();
  EXPECT_EQ(at(Readout::Inner).text, "40");
  EXPECT_FALSE(at(Readout::Inner).lit);
}

TEST(EditorFrame, MonoShowsTheOutputOnEveryLane) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  rig.params->poly.set_plain_value(false);
  rig.params->unison.set_plain_value(false);
  rig.params->voices.set_plain_value(3);
  Meters::store(rig.meters->output, 1.0f);
  Meters::store(rig.meters->lanes[0], 0.1f);
  e.draw();
  ASSERT_EQ(e.strip_scene.levels.size(), 3u);
  for (const double level : e.strip_scene.levels) EXPECT_EQ(level, 1);
}

// The placement window shows one drop per voice, voice i with lane i's lamp
// and level.
TEST(EditorFrame, PlacementWindowShowsOneDropPerVoice) {
  struct Case {
    bool poly, unison;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "poly " << c.poly << " unison " << c.unison);
    Rig rig;
    auto w = rig.open(1380, true);
    Editing& e = w->editing;
    rig.params->poly.set_plain_value(c.poly);
    rig.params->unison.set_plain_value(c.unison);
    rig.params->voices.set_plain_value(4);
    rig.params->spread.set_plain_value(100);
    rig.meters->lamps.store(1u << 3);  // only the last voice sounds
    Meters::store(rig.meters->lanes[3], 1.0f);
    e.draw();
    const auto& dots = e.strip_scene.dots;
    ASSERT_EQ(dots.size(), 4u);
    std::vector<double> at;
    for (const auto& d : dots) at.push_back(d.position);
    std::sort(at.begin(), at.end());
    const double expected[] = {-1, -1.0 / 3, 1.0 / 3, 1};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(at[i], expected[i], 1e-9) << i;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(dots[i].lit, i == 3) << i;
    ASSERT_EQ(e.strip_scene.levels.size(), 4u);
    if (c.poly || c.unison) {
      EXPECT_GT(e.strip_scene.levels[3], 0.0) << "the lit voice's own level";
    }
  }
}

TEST(EditorFrame, MetersAreSampledOnTheThirtyHertzTick) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  Meters::store(rig.meters->lanes[3], 1.0f);
  e.draw();  // the first frame takes a sample
  EXPECT_EQ(e.lane_meters[3], 1);
  EXPECT_EQ(rig.meters->lanes[3].load(), 0u);
  Meters::store(rig.meters->lanes[3], 1.0f);
  rig.advance(0.020);
  e.draw();  // before the next tick: the peak stays for the audio thread to raise
  EXPECT_NE(rig.meters->lanes[3].load(), 0u);
  EXPECT_EQ(e.lane_meters[3], 1);
  rig.advance(0.014);
  e.draw();
  EXPECT_EQ(rig.meters->lanes[3].load(), 0u);
  EXPECT_EQ(e.lane_meters[3], 1);
  rig.advance(0.034);
  e.draw();  // nothing came in since
  EXPECT_EQ(e.lane_meters[3], 0);
}

TEST(EditorFrame, WheelGestureEnds) {
  struct Case {
    std::size_t control;
    double value;
    double rest;       // seconds since the last notch
    bool open;         // still open after the frame
    float set_to;      // a set call with this value, or NaN for none
  };
  const std::vector<Case> cases{
      {44, 0.53, 0.4, true, NAN},     // exactly 0.4 s: still open
      {44, 0.53, 0.401, false, 0.5f}, // snaps to the centre
      {44, 0.55, 0.5, false, NAN},    // too far to snap
      {45, 0.52, 0.5, false, NAN},    // the modulation wheel never snaps
  };
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  for (const Case& c : cases) {
    rig.gui->calls.clear();
    e.scroll = Scroll{c.control, c.value, 0, rig.now};
    rig.advance(c.rest);
    e.draw();
    EXPECT_EQ(e.scroll.has_value(), c.open) << c.control << " " << c.value;
    if (c.open) {
      EXPECT_TRUE(rig.gui->calls.empty());
      continue;
    }
    std::vector<std::pair<char, float>> expected;
    if (!std::isnan(c.set_to)) expected.push_back({'s', c.set_to});
    expected.push_back({'e', 0});
    EXPECT_EQ(rig.gui->calls, expected) << c.control << " " << c.value;
  }
}

TEST(EditorFrame, HeldNotesAreReleasedWhenTheDrawerOpens) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  e.playing.press(60);
  const auto generation = rig.notes->generation.load();
  e.draw();
  EXPECT_EQ(rig.notes->generation.load(), generation);  // nothing takes the keys
  EXPECT_EQ(e.playing.counts[60], 1);
  e.set_drawer(true);
  e.follow_drawer();
  EXPECT_EQ(rig.notes->generation.load(), generation + 1);
  EXPECT_EQ(e.playing.counts[60], 0);
  // A generation raised by the audio side is taken over without a second raise.
  rig.notes->generation.fetch_add(1);
  rig.advance(0.015);
  e.draw();
  EXPECT_EQ(e.playing.stamp, generation + 2);
  EXPECT_EQ(rig.notes->generation.load(), generation + 2);
}

TEST(EditorFrame, UltraNoteOnceTheWindowIsOpen) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  rig.params->quality.set_plain_value(zt41_plugin::params::QualityMode::Ultra);
  e.draw();
  EXPECT_FALSE(e.ultra_note);
  for (int i = 0; i < 200 && e.motion.ultra < 1; ++i) {
    rig.advance(0.034);
    e.draw();
  }
  ASSERT_EQ(e.motion.ultra, 1);
  EXPECT_TRUE(e.ultra_note);
  ASSERT_TRUE(e.scene.note);
  EXPECT_EQ(e.scene.note->lines.front().first, "ULTRA \u00b7 NO COMPROMISES");
  EXPECT_FALSE(e.scene.tip);
  // Leaving ULTRA clears it; a read mark in the settings file keeps it away.
  rig.params->quality.set_plain_value(zt41_plugin::params::QualityMode::Hi);
  rig.advance(0.034);
  e.draw();
  EXPECT_FALSE(e.ultra_note);
  ASSERT_TRUE(zt41_plugin::settings::Settings::keep(*e.settings_path, zt41_plugin::settings::UltraNoteRead{}));
  rig.params->quality.set_plain_value(zt41_plugin::params::QualityMode::Ultra);
  for (int i = 0; i < 400; ++i) {
    rig.advance(0.034);
    e.draw();
  }
  EXPECT_EQ(e.motion.ultra, 1);
  EXPECT_FALSE(e.ultra_note);
  EXPECT_TRUE(e.settings.ultra_note_read);
}

// ---- Sizes with the host ----------------------------------------------------------------

TEST(EditorSizes, RequestedWidth) {
  struct Case {
    bool accept, follows;
    std::uint32_t asked;
    int requests;              // requests the host saw
    std::uint32_t width;       // the editor's width afterwards
    std::uint32_t editor_width;
    bool pending;              // the request still waits for the host's answer
  };
  const std::vector<Case> cases{
      {true, false, 860, 0, 860, 0, false},  // the same width: no request
      {true, false, 1380, 1, 1380, 1380, false},
      {true, true, 1380, 1, 1380, 1380, true},
      {false, false, 1380, 1, 860, 0, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto w = rig.open();
    rig.gui->accept = c.accept;
    rig.gui->follows = c.follows;
    w->editing.requested_width = c.asked;
    w->on_frame(rig.window);
    EXPECT_EQ(rig.gui->resize_requests, c.requests) << c.asked << c.accept << c.follows;
    EXPECT_EQ(w->editing.width, c.width);
    EXPECT_EQ(rig.params->editor_width->load(), c.editor_width);
    EXPECT_EQ(rig.params->resizing->requested().has_value(), c.pending);
    if (c.accept && c.requests == 1) {
      ASSERT_FALSE(rig.window.resizes.empty());
      EXPECT_EQ(rig.window.resizes.back(), (std::pair<double, double>{1380, 462}));
      EXPECT_EQ(w->editing.composed->width(), 1380);
    }
  }
}

TEST(EditorSizes, DrawerAndLowerPanel) {
  Rig rig;
  auto w = rig.open();
  Editing& e = w->editing;
  ASSERT_FALSE(e.window_tall());

  // Opening the drawer in a compact window asks for the tall height; a refusal
  // closes it again.
  rig.gui->accept = false;
  e.set_drawer(true);
  e.follow_drawer();
  EXPECT_EQ(rig.gui->resize_requests, 1);
  EXPECT_FALSE(e.browser.is_open());
  EXPECT_FALSE(rig.params->drawer_open->load());
  EXPECT_FALSE(e.window_tall());

  rig.gui->accept = true;
  e.set_drawer(true);
  e.follow_drawer();
  EXPECT_TRUE(e.browser.is_open());
  EXPECT_TRUE(e.window_tall());

  // Closing it while the host refuses to shrink leaves the lower panel shown.
  rig.gui->accept = false;
  e.set_drawer(false);
  e.follow_drawer();
  EXPECT_TRUE(e.window_tall());
  EXPECT_TRUE(rig.params->editor_panel->load());
  EXPECT_TRUE(rig.params->panel_applied->load());

  // The panel button with a host that refuses: nothing changes.
  e.toggle_panel();
  EXPECT_TRUE(e.window_tall());
  rig.gui->accept = true;
  e.toggle_panel();
  EXPECT_FALSE(e.window_tall());
  EXPECT_FALSE(rig.params->editor_panel->load());
}

TEST(EditorSizes, LaterRefusalIsRestored) {
  Rig rig;
  auto w = rig.open();
  rig.gui->follows = true;
  w->editing.requested_width = 1380;
  w->on_frame(rig.window);
  const auto pending = rig.params->resizing->requested();
  ASSERT_TRUE(pending);
  // The host says no later, through the editor object.
  rig.params->resizing->answer(pending->first, false);
  rig.advance(0.015);
  w->on_event(rig.window, xshell::PointerMoved{10, 10, 0});
  EXPECT_EQ(w->editing.width, 860u);
  EXPECT_EQ(rig.params->editor_width->load(), 0u);
  w->on_frame(rig.window);
  EXPECT_EQ(rig.window.resizes.back(), (std::pair<double, double>{860, logical_height(860, false)}));
}

// A size the host accepted is taken by the window once the host's window has
// it (the window is not cut by the host's, nor shown beside its background):
// not before, not at all when the host takes it back, after a second when
// the host never sizes its window; at once inside a larger host window. A
// host's window still at another size, too small for the new one (a step
// behind during a drag), is waited for too.
TEST(EditorSizes, AnAcceptedSizeWaitsForTheHostsWindow) {
  enum class Host { SizesItsWindow, RefusesLater, NeverSizesItsWindow, IsLarger, LagsBehind };
  for (const Host host :
       {Host::SizesItsWindow, Host::RefusesLater, Host::NeverSizesItsWindow, Host::IsLarger, Host::LagsBehind}) {
    SCOPED_TRACE(static_cast<int>(host));
    Rig rig;
    auto w = rig.open();
    const std::uint32_t h0 = logical_height(860, false), h1 = logical_height(1380, false);
    rig.window.parent = host == Host::IsLarger     ? std::pair{2000u, 1200u}
                        : host == Host::LagsBehind ? std::pair{1000u, logical_height(1000, false)}
                                                   : std::pair{860u, h0};
    rig.gui->follows = host == Host::RefusesLater;
    w->on_frame(rig.window);
    rig.window.resizes.clear();
    w->editing.requested_width = 1380;
    w->on_frame(rig.window);
    EXPECT_EQ(w->editing.width, 1380u) << "the editor's size follows the host's answer";
    if (host == Host::IsLarger) {
      EXPECT_EQ(rig.window.resizes, (std::vector<std::pair<double, double>>{{1380, h1}}));
      continue;
    }
    EXPECT_TRUE(rig.window.resizes.empty()) << "taken before the host's window has it";
    rig.advance(0.5);
    w->on_frame(rig.window);
    EXPECT_TRUE(rig.window.resizes.empty());
    switch (host) {
      case Host::SizesItsWindow:
      case Host::LagsBehind:
        rig.window.parent = std::pair{1380u, h1};
        w->on_event(rig.window, xshell::ParentResized{1380, h1});
        break;
      case Host::RefusesLater:
        rig.params->resizing->answer(rig.params->resizing->requested()->first, false);
        break;
      case Host::NeverSizesItsWindow:
        rig.advance(0.6);
        break;
      case Host::IsLarger:
        break;
    }
    rig.advance(0.015);
    w->on_frame(rig.window);
    if (host == Host::RefusesLater) {
      EXPECT_TRUE(rig.window.resizes.empty());
      EXPECT_EQ(w->editing.width, 860u);
      EXPECT_EQ(w->surface_size, (std::pair{860u, h0}));
    } else {
      EXPECT_EQ(rig.window.resizes, (std::vector<std::pair<double, double>>{{1380, h1}}));
    }
  }
}

// How the editor's window takes each size of a drag for hosts of different
// timing, step by step: the frame (15 ms each, counted from the request) at
// which it took the size, and whether that was before the host's window had
// it (cut by the host's window, or with the host's background beside it).
//
// A container whose window follows its child's (it sizes its window only
// after the editor's changes) is waited for once: the window takes the size
// when the wait runs out, and the host's window follows at once. From then
// on a size asked a full wait after the last one is still waited for a
// moment, in case the host answers after all, and the steps of a drag that
// follow it are taken at once. A host that takes the size late (200 ms) on
// its own is waited for at every step. A host that answered late once (a
// load spike of 1.1 s: it passes for a container following its child) and
// then at once is waited for again from the next step on; so is one that
// then answers later than a container follows.
TEST(EditorSizes, HowLongTheHostsWindowIsWaitedFor) {
  constexpr int FOLLOWS = -1;  // the host's window takes the size a frame after the editor's
  struct Step {
    int answer_ms;             // the host's window takes the size this long after the request, or FOLLOWS
    int taken_frame;           // the frame at which the editor's window takes it
    bool before_host = false;  // the editor's window takes it before the host's (expected only where noted)
  };
  struct Case {
    const char* host;
    std::vector<Step> steps;
  };
  // Frame k runs k × 15 ms after the request; the full wait (1 s) runs out at
  // frame 67, the moment a host judged to follow its child is given (250 ms)
  // at frame 17.
  const std::vector<Case> cases{
      {"a container that follows its child", {{FOLLOWS, 67}, {FOLLOWS, 17}, {FOLLOWS, 0}, {FOLLOWS, 0}}},
      {"a host that answers 200 ms late", {{200, 14}, {200, 14}, {200, 14}}},
      {"a host that answered 1.1 s late once, then at once", {{1100, 67, true}, {0, 0}, {0, 0}, {0, 0}}},
      {"a host that answered 1.1 s late once, then 600 ms late", {{1100, 67, true}, {600, 17, true}, {600, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Rig rig;
    auto w = rig.open();
    rig.window.parent = std::pair{860u, logical_height(860, false)};
    w->on_frame(rig.window);
    std::uint32_t width = 860;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i + 1);
      width += 150;
      const std::pair target{width, logical_height(width, false)};
      rig.window.resizes.clear();
      w->editing.requested_width = width;
      std::optional<int> taken, host;
      bool before_host = false;
      for (int frame = 0; frame < 120 && !(taken && host); ++frame) {
        if (frame > 0) rig.advance(0.015);
        w->on_frame(rig.window);  // frame 0 asks the host
        if (!taken && !rig.window.resizes.empty()) {
          taken = frame;
          before_host = !host;
        }
        const bool answers = step.answer_ms != FOLLOWS && frame * 15 >= step.answer_ms;
        if (!host && (answers || (step.answer_ms == FOLLOWS && taken))) {
          host = frame;
          rig.window.parent = target;
          w->on_event(rig.window, xshell::ParentResized{target.first, target.second});
          if (!taken && !rig.window.resizes.empty()) taken = frame;
        }
      }
      ASSERT_TRUE(taken && host) << "the step never reached both windows";
      EXPECT_EQ(rig.window.resizes, (std::vector<std::pair<double, double>>{{target.first, target.second}}));
      EXPECT_EQ(*taken, step.taken_frame);
      if (step.answer_ms != FOLLOWS) {
        EXPECT_EQ(before_host, step.before_host) << "the editor's window took the size at frame " << *taken
                                                 << ", the host's at frame " << *host;
      }
    }
  }
}

// While a size is held for the host's window, the window still shows the
// frame of its old size: the pointer over a control of that frame hovers
// that control, not whatever lies at the same pixel of the new layout.
TEST(EditorSizes, ThePointerHitsTheFrameShownWhileASizeIsHeld) {
  Rig rig;
  auto w = rig.holding_1380();
  ASSERT_TRUE(rig.window.resizes.empty() || rig.window.resizes.back().first != 1380) << "no size held";
  const auto quality = zt41_panel::controls::table[*zt41_panel::controls::index("quality")].centre();
  // QUALITY's centre on the frame shown, 860 logical pixels wide (scale 1).
  w->on_event(rig.window, xshell::PointerMoved{quality.x * 860 / FACE_WIDTH, quality.y * 860 / FACE_WIDTH});
  ASSERT_TRUE(w->editing.hovered);
  EXPECT_EQ(w->editing.hovered->kind, zt41_panel::interact::PanelHit::Kind::Control);
  EXPECT_EQ(w->editing.hovered->row, *zt41_panel::controls::index("quality"));
}

// A knob pressed on the frame shown while a size is held, and dragged: the
// press and the moves are carried alike, so the knob moves only as far as
// the pointer does, also when the host's window takes the size mid-drag.
TEST(EditorSizes, AKnobPressedWhileASizeIsHeldDoesNotJump) {
  Rig rig;
  auto w = rig.holding_1380();
  ASSERT_TRUE(w->held) << "no size held";
  const std::size_t cutoff = *zt41_panel::controls::index("cutoff");
  const auto centre = zt41_panel::controls::table[cutoff].centre();
  const double x = centre.x * 860 / FACE_WIDTH, y = centre.y * 860 / FACE_WIDTH;  // on the frame shown
  const auto value = [&] { return w->editing.operated(cutoff)->value(); };
  const double before = value();
  w->on_event(rig.window, xshell::PointerMoved{x, y});
  w->on_event(rig.window, xshell::ButtonPressed{xshell::Button::Left});
  ASSERT_TRUE(w->editing.gesture) << "the knob was not pressed";
  EXPECT_EQ(w->editing.gesture->control, cutoff);
  w->on_event(rig.window, xshell::PointerMoved{x, y});
  EXPECT_EQ(value(), before) << "the pointer did not move, the knob did";
  w->on_event(rig.window, xshell::PointerMoved{x, y - 30});
  const double up = value();
  EXPECT_GT(up, before);
  w->on_event(rig.window, xshell::PointerMoved{x, y});
  EXPECT_NEAR(value(), before, 1e-6) << "back where it was pressed";
  // The host's window takes the size mid-drag: the drag goes on from there.
  w->on_event(rig.window, xshell::PointerMoved{x, y - 30});
  rig.window.parent = std::pair{1380u, logical_height(1380, false)};
  w->on_event(rig.window, xshell::ParentResized{1380, logical_height(1380, false)});
  ASSERT_FALSE(w->held);
  w->on_event(rig.window, xshell::PointerMoved{x, y - 30});
  EXPECT_NEAR(value(), up, 1e-6) << "the knob jumped as the host's window took the size";
  w->on_event(rig.window, xshell::PointerMoved{x, y - 40});
  EXPECT_GT(value(), up + 1e-6) << "the drag goes on";
  w->on_event(rig.window, xshell::ButtonReleased{xshell::Button::Left});
}

// A host that answers from its own thread, later (a CLAP host serving the
// request from its timer): the window takes one accepted size once the
// host's window has it, and the next step of the drag is asked and held
// before the window's report of that size has come back (a busy machine or
// server). That report is no news: the newer size stays held and is taken
// once the host's window has it (or the wait runs out). The report of a
// size the window never asked is the host's: the window takes it.
TEST(EditorSizes, TheWindowsLateReportOfASizeItAskedKeepsTheNewerOneHeld) {
  enum class Then { TheHostsWindowTakesIt, TheWaitRunsOut, TheHostGivesItsOwnSize };
  for (const Then then : {Then::TheHostsWindowTakesIt, Then::TheWaitRunsOut, Then::TheHostGivesItsOwnSize}) {
    SCOPED_TRACE(static_cast<int>(then));
    Rig rig;
    auto w = rig.open();
    rig.gui->follows = true;
    rig.window.parent = std::pair{860u, logical_height(860, false)};
    w->on_frame(rig.window);
    const auto size = [](std::uint32_t width) { return std::pair{width, logical_height(width, false)}; };
    const auto host_sizes = [&](std::uint32_t width) {
      rig.window.parent = size(width);
      w->on_event(rig.window, xshell::ParentResized{width, logical_height(width, false)});
    };
    const auto report = [&](std::uint32_t width) {
      w->on_event(rig.window, xshell::Resized{double(width), double(logical_height(width, false)), width,
                                              logical_height(width, false), 1});
    };
    // The first step: asked, accepted later, taken once the host's window has it.
    w->editing.requested_width = 1000;
    rig.advance(0.015);
    w->on_frame(rig.window);
    rig.window.resizes.clear();
    host_sizes(1000);
    ASSERT_EQ(rig.window.resizes, (std::vector<std::pair<double, double>>{{1000, logical_height(1000, false)}}));
    // The next step, held for the host's window before the first one's report.
    w->editing.requested_width = 1150;
    rig.advance(0.015);
    w->on_frame(rig.window);
    ASSERT_TRUE(w->held) << "the next step is not held for the host's window";
    if (then == Then::TheHostGivesItsOwnSize) {
      report(1100);
      EXPECT_EQ(w->editing.width, 1100u) << "a size the host gave the window is the window's";
      EXPECT_FALSE(w->held);
      continue;
    }
    report(1000);
    EXPECT_EQ(w->editing.width, 1150u) << "the window's report of the step before took the place of the newer one";
    EXPECT_EQ(w->window_taken, size(1000));
    if (then == Then::TheWaitRunsOut) rig.advance(1.1);
    else host_sizes(1150);
    rig.advance(0.015);
    w->on_frame(rig.window);
    EXPECT_EQ(rig.window.resizes.back(), (std::pair<double, double>{1150, logical_height(1150, false)}))
        << "the window stays at the size before the one the host accepted last";
    EXPECT_EQ(w->window_taken, size(1150));
  }
}

// A state the host loads while the window is open carries another width, or
// another lower panel, or both (a host's preset box or undo): the window asks
// for the state's size, once, and takes it when the host's window has it, for
// a host that sizes only its own window, at once or answering later; a host
// that refuses leaves the window, and what it tells the host, as they were.
// A drag's step the window reads in the same frame is older than the load.
TEST(EditorSizes, AStateLoadedWithTheWindowOpenIsFollowed) {
  enum class Host { SizesItsWindow, AnswersLater, Refuses };
  struct Case {
    const char* what;
    std::uint32_t width;  // the window's
    bool panel;
    std::uint32_t loaded_width;  // the state's
    bool loaded_panel;
    // A step of a corner drag made before the load and read in the same
    // frame (the window's thread held meanwhile).
    std::optional<std::uint32_t> drag_step = std::nullopt;
  };
  const std::vector<Case> cases{
      {"wider", 1380, true, 1680, true},       {"narrower", 1680, true, 1380, true},
      {"panel off", 1380, true, 1380, false},  {"panel on", 1380, false, 1380, true},
      {"both", 1680, false, 1380, true},       {"both, the other way", 1380, true, 1680, false},
      {"wider, a drag's step read with it", 1380, true, 1680, true, 1500},
  };
  for (const Host host : {Host::SizesItsWindow, Host::AnswersLater, Host::Refuses})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", host " << static_cast<int>(host));
      Rig rig;
      rig.params->editor_width->store(c.width);
      auto w = rig.open(c.width, c.panel);
      const std::pair before{c.width, logical_height(c.width, c.panel)};
      rig.window.parent = before;
      w->on_frame(rig.window);
      rig.window.resizes.clear();
      rig.gui->accept = host != Host::Refuses;
      rig.gui->follows = host == Host::AnswersLater;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
      rig.gui->on_request = [&] {
        const auto size = rig.params->resizing->state().requests.rbegin()->second.size;
        asked.emplace_back(size.width, size.height);
      };

      // The host's load, on its own thread as far as the window knows.
      rig.params->deserialize_fields({{"editor_width", std::to_string(c.loaded_width)},
                                      {"editor_panel", c.loaded_panel ? "true" : "false"}});
      w->editing.requested_width = c.drag_step;
      for (int frame = 0; frame < 10; ++frame) {
        rig.advance(0.015);
        w->on_frame(rig.window);
        if (host == Host::AnswersLater)
          if (const auto waiting = rig.params->resizing->requested()) rig.params->resizing->answer(waiting->first, true);
        // The host sizes its own window to what it accepted.
        if (host != Host::Refuses && !asked.empty() && rig.window.parent != asked.back()) {
          rig.window.parent = asked.back();
          w->on_event(rig.window, xshell::ParentResized{asked.back().first, asked.back().second});
        }
      }
      const std::pair state{c.loaded_width, logical_height(c.loaded_width, c.loaded_panel)};
      const std::pair ends = host == Host::Refuses ? before : state;
      EXPECT_EQ(asked.size(), 1u) << "the host is asked for the state's size once";
      if (!asked.empty()) EXPECT_EQ(asked.front(), state);
      // The editor's window, the host's and the size the editor says.
      const auto own = rig.window.resizes.empty() ? before
                                                  : std::pair{static_cast<std::uint32_t>(rig.window.resizes.back().first),
                                                              static_cast<std::uint32_t>(rig.window.resizes.back().second)};
      EXPECT_EQ(own, ends) << "the editor's own window";
      EXPECT_EQ(rig.window.parent, host == Host::Refuses ? before : state) << "the host's window";
      EXPECT_EQ((std::pair{w->editing.width, logical_height(w->editing.width, w->editing.window_tall())}), ends);
      EXPECT_EQ(rig.params->editor_width->load(), host == Host::Refuses ? c.width : c.loaded_width);
      EXPECT_EQ(rig.params->editor_panel->load(), host == Host::Refuses ? c.panel : c.loaded_panel);
      EXPECT_EQ(rig.params->panel_applied->load(), rig.params->editor_panel->load());
      EXPECT_FALSE(rig.params->resizing->requested()) << "a request still waits";
    }
}

// PANEL clicked three times, each click while the host has not yet applied
// the size asked before (a host that applies each size 150 ms after it was
// asked): every click toggles the lower panel once, and the editor ends in
// the state the number of clicks asks, with the host's window.
TEST(EditorSizes, EveryPanelClickTogglesOnceWhileTheHostAppliesLate) {
  Rig rig;
  auto w = rig.open(1380, true);
  rig.gui->follows = true;
  const auto size = [](bool tall) { return std::pair{1380u, logical_height(1380, tall)}; };
  rig.window.parent = size(true);
  w->on_frame(rig.window);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  rig.gui->on_request = [&] {
    const auto size = rig.params->resizing->state().requests.rbegin()->second.size;
    asked.emplace_back(size.width, size.height);
  };
  // PANEL, in the lower band of both heights.
  const double x = 2812 * 1380 / FACE_WIDTH, y = 980 * 1380 / FACE_WIDTH;
  for (int click = 0; click < 3; ++click) {
    SCOPED_TRACE(testing::Message() << "click " << click + 1);
    w->on_event(rig.window, xshell::PointerMoved{x, y});
    w->on_event(rig.window, xshell::ButtonPressed{xshell::Button::Left});
    w->on_event(rig.window, xshell::ButtonReleased{xshell::Button::Left});
    EXPECT_EQ(rig.params->editor_panel->load(), click % 2 == 1) << "the click did not toggle the panel";
    // The host accepts at once and applies later: its window keeps the
    // first size until after the last click.
    if (const auto waiting = rig.params->resizing->requested()) rig.params->resizing->answer(waiting->first, true);
    for (int frame = 0; frame < 4; ++frame) {
      rig.advance(0.015);
      w->on_frame(rig.window);
    }
  }
  EXPECT_EQ(asked, (std::vector{size(false), size(true), size(false)}));
  for (const auto& applied : asked) {
    rig.window.parent = applied;
    w->on_event(rig.window, xshell::ParentResized{applied.first, applied.second});
    rig.advance(0.015);
    w->on_frame(rig.window);
  }
  EXPECT_FALSE(rig.params->editor_panel->load());
  EXPECT_FALSE(w->editing.window_tall());
  ASSERT_FALSE(rig.window.resizes.empty());
  EXPECT_EQ(rig.window.resizes.back(), (std::pair<double, double>{1380, logical_height(1380, false)}));
}

TEST(EditorSizes, ResizedByTheHost) {
  Rig rig;
  auto w = rig.open();
  w->on_frame(rig.window);
  w->on_event(rig.window, xshell::Resized{1380, 462, 2760, 924, 2});
  EXPECT_EQ(w->editing.width, 1380u);
  EXPECT_EQ(w->editing.physical_width, 2760u);
  EXPECT_EQ(w->editing.scale, 2);
  EXPECT_FALSE(w->editing.composed);
  EXPECT_EQ(w->surface_size, (std::pair<std::uint32_t, std::uint32_t>{2760, 924}));
  EXPECT_FALSE(w->last_present);
}

TEST(EditorWindow, ReleaseNotesAreClaimedOncePerUser) {
  Rig rig;
  {
    auto w = rig.open();
    w->claim_notes();
    ASSERT_TRUE(w->editing.notes_view);
    // The dialog is drawn over a whole frame.
    EXPECT_TRUE(w->editing.draw());
    EXPECT_FALSE(w->editing.damage);
  }
  auto again = rig.open();
  again->claim_notes();
  EXPECT_FALSE(again->editing.notes_view);
}

// Every tip stays inside the window whole, at every size and lettering.
TEST(EditorFrame, TipsStayInsideTheWindow) {
  struct Case {
    const char* what;
    double x, y;  // the hovered point, panel units
    const char* starts;
  };
  const auto quality = zt41_panel::controls::table[*zt41_panel::controls::index("quality")].centre();
  const auto feedback = zt41_panel::controls::table[*zt41_panel::controls::index("feedback")].centre();
  const Case cases[] = {
      {"QUALITY", quality.x, quality.y, "QUALITY"},
      {"POWER", 3023, 710, "POWER: On"},
      {"silent FEEDBACK", feedback.x, feedback.y, "FEEDBACK (silent"},
  };
  for (const std::uint32_t width : {860u, 1380u, 3108u}) {
    for (const bool large : {false, true}) {
      Rig rig;
      auto w = rig.open(width);
      Editing& e = w->editing;
      e.set_lettering(large);
      const double k = 3108.0 / width;  // panel units per logical pixel
      const double t = (large ? 15.0 : 12.0) * k;
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " at " << width << (large ? " large" : ""));
        pointer_input(e, xshell::PointerMoved{c.x / k, c.y / k, 0});
        rig.advance(0.02);
        e.draw();
        ASSERT_TRUE(e.scene.tip);
        const auto& tip = *e.scene.tip;
        EXPECT_EQ(tip.text.rfind(c.starts, 0), 0u) << tip.text;
        const double half = (e.renderer.fonts().advance(tip.text, false, t, 0).width + 0.8 * t) / 2;
        EXPECT_GE(tip.x - half, -1e-9) << tip.text;
        EXPECT_LE(tip.x + half, 3108 + 1e-9) << tip.text;
        EXPECT_GE(tip.y - 1.8 * t, -1e-9) << tip.text;
      }
    }
  }
}

// ---- Keys, focus and closing -------------------------------------------------------------

TEST(EditorWindow, HostKeyOverflowReleasesTypedNotesFirst) {
  Rig rig;
  auto w = rig.open();
  w->editing.playing.press(64);
  const auto generation = rig.notes->generation.load();
  hostwire::editor::HostKeyEvent key{'a', 0, 0, true};
  for (std::size_t i = 0; i <= HOST_KEYS_CAPACITY; ++i) rig.host_keys->offer(key);
  ASSERT_TRUE(rig.host_keys->overflow.load());
  w->on_frame(rig.window);
  EXPECT_FALSE(rig.host_keys->overflow.load());
  EXPECT_EQ(rig.notes->generation.load(), generation + 1);
  EXPECT_EQ(w->editing.playing.counts[64], 0);
  EXPECT_TRUE(rig.host_keys->take().empty());
}

TEST(EditorWindow, FocusLossAndClosingReleaseEverything) {
  Rig rig;
  auto w = rig.open();
  EXPECT_EQ(rig.meters->watchers.load(), 1u);
  w->editing.playing.press(60);
  const auto generation = rig.notes->generation.load();
  EXPECT_EQ(w->on_event(rig.window, xshell::FocusLost{}), xshell::Status::Ignored);
  EXPECT_EQ(rig.notes->generation.load(), generation + 1);
  w->editing.playing.press(62);
  w.reset();
  EXPECT_EQ(rig.notes->generation.load(), generation + 2);
  EXPECT_EQ(rig.meters->watchers.load(), 0u);
  EXPECT_FALSE(rig.host_keys->wanted.load());
}

// ---- Notes held on screen, heard through the plug-in ---------------------------------

// Hands out no events; parameter changes are applied at once.
class QuietContext final : public hostwire::context::process::ProcessContext {
public:
  std::optional<hostwire::midi::NoteEvent> pop_event() noexcept override { return std::nullopt; }
  hostwire::audio_setup::RenderMode render_mode() const noexcept override {
    return hostwire::audio_setup::RenderMode::Offline;
  }
  bool set_parameter_normalized(ParamPtr p, std::uint32_t, float normalized) noexcept override {
    p.set_normalized_value(normalized);
    return true;
  }
  const hostwire::transport::Transport& host_transport() const noexcept override { return transport_; }
  void emit_event(const hostwire::midi::NoteEvent&) noexcept override {}

private:
  hostwire::transport::Transport transport_{};
};

// The loudest sample of `seconds` of the plug-in's output, in 256-frame blocks.
float peak_of(zt41_plugin::Zt41& z, double seconds) {
  QuietContext ctx;
  std::vector<float> left(256), right(256);
  hostwire::buffer::Buffer b(2);
  b.set_samples(256);
  b.set_channel(0, left);
  b.set_channel(1, right);
  float peak = 0;
  for (int i = 0; i < static_cast<int>(seconds * 48000 / 256); ++i) {
    z.process(b, {}, ctx);
    for (std::size_t k = 0; k < 256; ++k) peak = std::max({peak, std::fabs(left[k]), std::fabs(right[k])});
  }
  return peak;
}

// A key held on the drawn keyboard or the computer keyboard ends when the
// editor lets go of its notes, though nothing is played on screen after it:
// the output falls silent within the release (DECAY off: the contour's short
// release).
TEST(EditorNotes, HeldKeysFallSilentWhenTheEditorLetsGo) {
  using LetGo = void (*)(std::unique_ptr<PanelWindow>& w, Rig& rig);
  const LetGo close = [](std::unique_ptr<PanelWindow>& w, Rig&) { w.reset(); };
  const LetGo focus = [](std::unique_ptr<PanelWindow>& w, Rig& rig) { w->on_event(rig.window, xshell::FocusLost{}); };
  const LetGo drawer = [](std::unique_ptr<PanelWindow>& w, Rig&) {
    w->editing.set_drawer(true);
    w->editing.follow_drawer();
  };
  struct Case {
    const char* what;
    bool typed;  // held on the computer keyboard, else with the pointer
    LetGo let_go;
  };
  const Case cases[] = {
      {"the window closes, a drawn key held", false, close},
      {"the window closes, a typed key held", true, close},
      {"the focus is lost", false, focus},
      {"the drawer opens", false, drawer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    zt41_plugin_test::ScopedEnv shared("NIMBEL_WORKS_SHARED", rig.dir.path().string());
    zt41_plugin::Zt41 z;
    hostwire::context::init::InitContext init;
    ASSERT_TRUE(z.initialize(zt41_plugin::Zt41::AUDIO_IO_LAYOUTS[0],
                             hostwire::audio_setup::BlockSetup{48000.0f, 1u, 256, hostwire::audio_setup::RenderMode::Offline},
                             init));
    z.reset();
    z.zt41_params()->decay_on.set_plain_value(false);
    rig.params = z.zt41_params();
    rig.meters = z.meters();
    rig.notes = z.notes();
    auto w = rig.open(860, true);
    if (c.typed) w->editing.playing.own(57, true);
    else w->editing.playing.press(57);
    EXPECT_GT(peak_of(z, 0.3), 0.05f) << "the held key sounds";
    c.let_go(w, rig);
    peak_of(z, 0.5);  // the release
    EXPECT_LT(peak_of(z, 0.2), 1e-3f) << "still sounding after the release";
  }
}

} // namespace
