// The open editor's input without an X server: pointer gestures, the lower
// band, typed values, keys and focus, and the settings actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/editor_setup.hpp"
#include "preset_fakes.hpp"
#include "temp_dir.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/presets/drawer_layout.hpp"
#include "zt41_plugin/editor/host_keys.hpp"
#include "zt41_plugin/editor/keys.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/pointer.hpp"
#include "zt41_plugin/whats_new.hpp"

namespace {

using namespace zt41_plugin::editor;
using zt41_plugin::params::Zt41Params;
using zt41_plugin_test::RecordingGui;
using zt41_plugin_test::TempDir;
using zt41_panel::strip::Readout;
using zt41_panel::strip::StripTarget;

std::size_t row(std::string_view id) { return *zt41_panel::controls::index(id); }

// An open editor 1036 logical pixels wide at scale 1: a logical pixel is
// three panel units. Tall unless asked otherwise. Positions are given in
// units, movements in logical pixels.
struct Rig {
  TempDir dir;
  Instant now{std::chrono::seconds(1000)};
  std::shared_ptr<RecordingGui> gui = std::make_shared<RecordingGui>();
  std::shared_ptr<Zt41Params> params = std::make_shared<Zt41Params>();
  std::shared_ptr<zt41_plugin::local_notes::LocalNotes> notes =
      std::make_shared<zt41_plugin::local_notes::LocalNotes>();
  std::unique_ptr<Editing> editing;

  explicit Rig(bool tall = true) {
    params->editor_panel->store(tall);
    editing = std::make_unique<Editing>(zt41_test::offline_editor_setup(
        dir.path(), gui, params, std::make_shared<zt41_plugin::editor::Meters>(), notes, 1036, [this] { return now; }));
    gui->calls.clear();
  }
  Editing& e() { return *editing; }
  void advance(int ms) { now += std::chrono::milliseconds(ms); }

  static constexpr double UNITS = 3.0;
  xshell::Status move(double x, double y, std::uint8_t mods = 0) {
    return pointer_input(e(), xshell::PointerMoved{x / UNITS, y / UNITS, mods});
  }
  // Moves the pointer by logical pixels.
  void nudge(double dx, double dy, std::uint8_t mods = 0) {
    pointer_input(e(), xshell::PointerMoved{e().pointer.first + dx, e().pointer.second + dy, mods});
  }
  void press(double x, double y, xshell::Button b = xshell::Button::Left) {
    move(x, y);
    pointer_input(e(), xshell::ButtonPressed{b, 0});
  }
  // A left press carrying the X server's time of its making (none: a press
  // without one).
  void press_made(std::pair<double, double> at, std::optional<std::uint32_t> made) {
    move(at.first, at.second);
    pointer_input(e(), xshell::ButtonPressed{xshell::Button::Left, 0, made});
  }
  void release() { pointer_input(e(), xshell::ButtonReleased{xshell::Button::Left, 0}); }
  void click(double x, double y) {
    press(x, y);
    release();
  }
  void press_at(std::string_view id, xshell::Button b = xshell::Button::Left) {
    const auto c = zt41_panel::controls::table[row(id)].centre();
    press(c.x, c.y, b);
  }
  std::string order() const {
    std::string out;
    for (const auto& c : gui->calls) out.push_back(c.what);
    return out;
  }
};

TEST(EditorInput, ThreePixelsAreAClickFourStartADrag) {
  struct Case {
    double dx, dy;
    const char* calls;
  };
  // A knob has no click action: a click opens and closes the gesture only.
  const Case cases[] = {{3, 0, "be"}, {-1, -2, "be"}, {0, -4, "bse"}, {2, -2, "bse"}};
  for (const auto& c : cases) {
    Rig rig;
    const auto glide = zt41_panel::controls::table[row("glide")].centre();
    rig.press(glide.x, glide.y);
    rig.nudge(c.dx, c.dy);
    rig.release();
    EXPECT_EQ(rig.order(), c.calls) << c.dx << "," << c.dy;
    for (const auto& call : rig.gui->calls) EXPECT_EQ(call.param, *rig.params->find("glide"));
  }
}

// A host that hides the window while the button is held (Ardour, closing a
// plug-in's window) takes the release elsewhere; the shell reports it lost.
// The gesture ends where it stands, clicks nothing, and the pointer's next
// moves, back over the window, move nothing.
TEST(EditorInput, ALostReleaseEndsTheGestureWhereItStands) {
  struct Case {
    const char* id;
    double dy;          // logical pixels dragged before the release is lost
    const char* calls;  // what the host is told, in order
  };
  const Case cases[] = {
      {"cutoff", -15, "bssse"},   // a drag: ends at its last value
      {"cutoff", 0, "be"},        // a press: nothing clicked
      {"osc1_on", 0, ""},         // a switch pressed: not flipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Rig rig;
    const auto param = *rig.params->find(c.id);
    rig.press_at(c.id);
    for (int i = 0; i < 3 && c.dy != 0; ++i) rig.nudge(0, c.dy / 3);
    const float held = param.unmodulated_normalized_value();
    pointer_input(rig.e(), xshell::ButtonReleased{xshell::Button::Left, 0, true});
    rig.nudge(0, 40);
    rig.nudge(0, -60);
    EXPECT_FALSE(rig.e().gesture.has_value());
    std::string calls = rig.order();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(param.unmodulated_normalized_value(), held);
  }
}

TEST(EditorInput, ShiftInADragReanchorsSoTheValueDoesNotJump) {
  Rig rig;
  const auto glide = zt41_panel::controls::table[row("glide")].centre();
  rig.press(glide.x, glide.y);
  rig.nudge(0, -40);
  const double before = rig.e().gesture->value;
  rig.nudge(0, 0, xshell::mods::shift);
  EXPECT_EQ(rig.e().gesture->value, before);
  rig.nudge(0, -40, xshell::mods::shift);
  const double fine = rig.e().gesture->value - before;
  EXPECT_GT(fine, 0.0);
  rig.release();
  Rig coarse;
  coarse.press(glide.x, glide.y);
  coarse.nudge(0, -40);
  EXPECT_GT(coarse.e().gesture->value, fine) << "40 px coarse move more than 40 px fine";
  coarse.release();
}

TEST(EditorInput, PitchWheelRestsAtCentreOnRelease) {
  struct Case {
    const char* id;
    float at;
    float after;
    const char* calls;
  };
  const Case cases[] = {{"pitch_wheel", 0.53f, 0.5f, "bse"},
                        {"pitch_wheel", 0.55f, 0.55f, "be"},
                        {"mod_wheel", 0.52f, 0.52f, "be"}};
  for (const auto& c : cases) {
    Rig rig;
    const auto param = *rig.params->find(c.id);
    param.set_normalized_value(c.at);
    rig.press_at(c.id);
    rig.release();
    EXPECT_EQ(rig.order(), c.calls) << c.id << " " << c.at;
    EXPECT_NEAR(param.unmodulated_normalized_value(), c.after, 1e-6) << c.id;
  }
}

TEST(EditorInput, DoublePressResetsAKnobButClicksASwitchTwice) {
  Rig rig;
  const auto cutoff = *rig.params->find("cutoff");
  cutoff.set_normalized_value(0.2f);
  rig.press_at("cutoff");
  rig.release();
  rig.advance(399);
  rig.press_at("cutoff");
  rig.release();
  EXPECT_EQ(rig.order(), "bebse");
  EXPECT_EQ(cutoff.unmodulated_normalized_value(), cutoff.default_normalized_value());

  // 400 ms apart: two ordinary clicks.
  Rig later;
  later.params->cutoff.set_normalized_value(0.2f);
  later.press_at("cutoff");
  later.release();
  later.advance(400);
  later.press_at("cutoff");
  later.release();
  EXPECT_EQ(later.order(), "bebe");

  // A switch: each click flips it in one gesture.
  Rig sw;
  sw.press_at("osc1_on");
  sw.release();
  sw.advance(100);
  sw.press_at("osc1_on");
  sw.release();
  EXPECT_EQ(sw.order(), "bsebse");
  EXPECT_TRUE(sw.params->osc1_on.value());
}

// A double press is two presses made within 400 ms by the X server's clock,
// however late the editor reads them: a window thread held up (a host
// stopped for a moment, a long frame) reads two clicks made 700 ms apart
// together, and a double press far apart. Presses without the server's time
// are judged by when they were read. On a knob, the lower band's readouts
// and a preset row of the drawer alike.
TEST(EditorInput, DoublePressesAreJudgedByWhenThePressesWereMade) {
  struct Timing {
    const char* what;
    std::optional<std::uint32_t> first, second;  // the server's times of the presses (ms)
    int read_ms;                                  // the second press read this long after the first
    bool twice;
  };
  const Timing timings[] = {
      {"made 700 ms apart, read 79 ms apart", 80000, 80700, 79, false},
      {"made 700 ms apart, read together", 80000, 80700, 0, false},
      {"made 120 ms apart, read 700 ms apart", 80000, 80120, 700, true},
      {"made 150 ms apart across the server clock's wrap, read 500 ms apart", 0xffffffb0, 70, 500, true},
      {"no server times, read 120 ms apart", std::nullopt, std::nullopt, 120, true},
      {"no server times, read 700 ms apart", std::nullopt, std::nullopt, 700, false},
  };
  using Point = std::pair<double, double>;
  const auto band = [](const StripTarget& t) { return zt41_panel::strip::centre(t); };
  struct Target {
    const char* what;
    // Readies the editor and answers where the target lies (units).
    std::function<Point(Rig&)> ready;
    // Whether what the presses did is a double press's.
    std::function<bool(Rig&)> doubled;
  };
  const Target targets[] = {
      {"GLIDE",
       [](Rig& rig) {
         rig.params->find("glide")->set_normalized_value(0.3f);
         const auto c = zt41_panel::controls::table[row("glide")].centre();
         return Point{c.x, c.y};
       },
       [](Rig& rig) {
         // A double press resets it to its default; clicks leave it.
         const auto glide = *rig.params->find("glide");
         EXPECT_TRUE(glide.unmodulated_normalized_value() == glide.default_normalized_value() ||
                     std::abs(glide.unmodulated_normalized_value() - 0.3f) < 1e-6f);
         return glide.unmodulated_normalized_value() != 0.3f;
       }},
      {"the LEVEL readout", [&](Rig&) { return band(StripTarget::plain_readout(Readout::Level)); },
       [](Rig& rig) { return rig.e().typed.has_value(); }},
      {"the WIDTH readout",
       [&](Rig& rig) {
         rig.params->find("spread")->set_normalized_value(0.3f);
         return band(StripTarget::switch_readout(Readout::Width));
       },
       [](Rig& rig) {
         // Clicks switch WIDTH off and back on; a double press puts it back too.
         EXPECT_NEAR(rig.params->find("spread")->unmodulated_normalized_value(), 0.3f, 1e-6f);
         return rig.e().typed.has_value();
       }},
      {"a preset row",
       [](Rig& rig) {
         rig.e().set_drawer(true);
         rig.advance(500);  // slid out
         rig.e().browser.tick(*rig.params);
         namespace drawer = zt41_panel::presets::drawer;
         const double x = drawer::screen(drawer::Window::List).x + 700;
         for (double dy = 0; dy < drawer::HEIGHT; dy += 1) {
           const auto hit = drawer::drawer_hit(rig.e().browser.scene(), x, dy);
           if (hit && hit->kind == zt41_panel::presets::DrawerTarget::Kind::Row && hit->index == 1)
             return Point{x, COMPACT_HEIGHT + dy};
         }
         ADD_FAILURE() << "no second row in the drawer's list";
         return Point{0, 0};
       },
       // A double press on a row closes the drawer.
       [](Rig& rig) { return !rig.e().browser.is_open(); }},
  };
  for (const Target& target : targets) {
    for (const Timing& t : timings) {
      SCOPED_TRACE(testing::Message() << target.what << ", " << t.what);
      Rig rig;
      const Point at = target.ready(rig);
      rig.press_made(at, t.first);
      rig.release();
      rig.advance(t.read_ms);
      rig.press_made(at, t.second);
      rig.release();
      EXPECT_EQ(target.doubled(rig), t.twice);
    }
  }
}

TEST(EditorInput, TwelveTenPixelWheelDeltasGiveThreeSteps) {
  Rig rig;
  const auto c = zt41_panel::controls::table[row("cutoff")].centre();
  rig.move(c.x, c.y);
  const double start = rig.params->cutoff.unmodulated_normalized_value();
  for (int i = 0; i < 12; ++i) pointer_input(rig.e(), xshell::WheelScrolled{xshell::WheelScrolled::Unit::Pixels, 0, 10, 0});
  EXPECT_EQ(rig.order(), "bsss");
  double v = start;
  for (int i = 0; i < 3; ++i) v = zt41_panel::interact::step(zt41_panel::controls::table[row("cutoff")], true, false, v);
  EXPECT_NEAR(rig.params->cutoff.unmodulated_normalized_value(), v, 1e-6);
  rig.e().end_scroll();
  EXPECT_EQ(rig.order(), "bssse");
}

TEST(EditorInput, SwitchReadoutsToggleAndDoublePressOpensTyping) {
  Rig rig;
  const auto spread = *rig.params->find("spread");
  spread.set_normalized_value(0.3f);
  const auto width = StripTarget::switch_readout(Readout::Width);
  rig.e().strip_press(width);
  EXPECT_EQ(spread.unmodulated_normalized_value(), 0.0f);
  rig.advance(1000);
  rig.e().strip_press(width);
  EXPECT_NEAR(spread.unmodulated_normalized_value(), 0.3f, 1e-6);
  EXPECT_FALSE(rig.e().typed);

  // A double press restores 0.3 and opens typing for WIDTH.
  rig.advance(1000);
  rig.e().strip_press(width);
  rig.advance(200);
  rig.e().strip_press(width);
  EXPECT_NEAR(spread.unmodulated_normalized_value(), 0.3f, 1e-6);
  ASSERT_TRUE(rig.e().typed);
  EXPECT_EQ(rig.e().typed_target, std::optional<std::uint8_t>(2));
  EXPECT_EQ(rig.gui->gestures().size(), 4u);
}

TEST(EditorInput, TypedValueEnteredWithKeys) {
  Rig rig;
  const auto level = StripTarget::plain_readout(Readout::Level);
  rig.e().strip_press(level);
  rig.advance(100);
  rig.e().strip_press(level);
  ASSERT_TRUE(rig.e().typed);
  EXPECT_TRUE(wants_keys(rig.e()));
  auto key = [&](std::string text) {
    xshell::KeyEvent k;
    k.key.text = std::move(text);
    EXPECT_TRUE(key_input(rig.e(), k));
  };
  for (const char* t : {"-", "1", "2", "3"}) key(t);
  EXPECT_EQ(rig.e().typed, std::optional<std::string>("-12"));
  xshell::KeyEvent enter;
  enter.key.named = xshell::NamedKey::Enter;
  EXPECT_TRUE(key_input(rig.e(), enter));
  EXPECT_FALSE(rig.e().typed);
  EXPECT_NEAR(rig.params->level.unmodulated_value(), -12.0f, 1e-3);
  EXPECT_EQ(rig.gui->gestures(), std::vector{*rig.params->find("level")});

  // VOICES takes no typing while it has no effect.
  rig.advance(1000);
  const auto voices = StripTarget::plain_readout(Readout::Voices);
  rig.e().strip_press(voices);
  rig.e().strip_press(voices);
  EXPECT_FALSE(rig.e().typed);
}

TEST(EditorInput, RightClickOpensTheQualityOrTheLearnMenu) {
  Rig rig;
  rig.press_at("quality", xshell::Button::Right);
  ASSERT_TRUE(rig.e().learning.menu);
  EXPECT_FALSE(rig.e().learning.menu->learnable) << "the QUALITY menu";
  rig.press_at("cutoff", xshell::Button::Right);
  ASSERT_TRUE(rig.e().learning.menu);
  ASSERT_TRUE(rig.e().learning.menu->learnable);
  EXPECT_TRUE(wants_keys(rig.e()));

  // Escape closes the menu, then cancels an armed learn, and only then reaches the drawer.
  auto& map = *rig.params->midi_map;
  rig.e().learning.learn(map, 3);
  xshell::KeyEvent escape;
  escape.key.named = xshell::NamedKey::Escape;
  EXPECT_TRUE(key_input(rig.e(), escape));
  EXPECT_FALSE(rig.e().learning.menu);
  EXPECT_TRUE(map.learning());
  EXPECT_TRUE(key_input(rig.e(), escape));
  EXPECT_FALSE(map.learning());
  EXPECT_FALSE(wants_keys(rig.e())) << "nothing wants keys: the host keeps its shortcuts";
}

TEST(EditorInput, CompactWindowDropsPressesBelowTheFace) {
  Rig rig(false);
  rig.click(500, 1100);
  rig.press(500, 1041, xshell::Button::Right);
  EXPECT_TRUE(rig.gui->calls.empty());
  EXPECT_FALSE(rig.e().learning.menu);
  rig.move(3080, 1035);
  EXPECT_EQ(rig.e().hovered, zt41_panel::interact::PanelHit::resize_corner());
  EXPECT_EQ(cursor_for(rig.e()), "bd_double_arrow");
  rig.move(3080, 1100);
  EXPECT_FALSE(rig.e().hovered);
  EXPECT_EQ(cursor_for(rig.e()), "");
}

TEST(EditorInput, DrawnKeyboardPlaysAGlissando) {
  Rig rig;
  rig.e().keyboard_view = true;
  rig.e().playing.keyboard_view = true;
  const std::uint8_t lowest = rig.e().playing.lowest;
  std::vector<double> xs;
  for (int i = 0; i < 3; ++i) {
    const auto box = zt41_panel::keyboard::key_box(lowest, i * 2);
    xs.push_back(box.x + 20);
  }
  rig.press(xs[0], 1700);
  rig.move(xs[1], 1700);
  rig.move(xs[2], 1700);
  rig.release();
  std::vector<std::pair<int, bool>> words;
  while (const auto w = rig.notes->queue.try_pop())
    words.emplace_back(zt41_plugin::local_notes::word_note(*w), zt41_plugin::local_notes::word_on(*w));
  ASSERT_EQ(words.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(words[i].second, i % 2 == 0) << i;
  EXPECT_EQ(words[0].first, words[1].first);
  EXPECT_NE(words[0].first, words[2].first);
  EXPECT_TRUE(rig.gui->calls.empty());
}

// In the keyboard view the resize corner, an open menu and a drag in
// progress come before the drawn keys under them.
TEST(EditorInput, KeyboardViewLeavesCornerMenusAndDragsTheirPlace) {
  namespace kb = zt41_panel::keyboard;
  const auto keyboard_rig = [] {
    auto rig = std::make_unique<Rig>();
    rig->e().keyboard_view = true;
    rig->e().playing.keyboard_view = true;
    return rig;
  };
  {
    SCOPED_TRACE("the resize corner, over the keyboard's case");
    auto rig = keyboard_rig();
    ASSERT_TRUE(kb::hit(rig->e().playing.lowest, 3060, 1750));
    rig->move(3060, 1750);
    EXPECT_EQ(rig->e().hovered, zt41_panel::interact::PanelHit::resize_corner());
    EXPECT_EQ(cursor_for(rig->e()), "bd_double_arrow");
    rig->press(3060, 1750);
    ASSERT_TRUE(rig->e().resize_drag);
    rig->nudge(200, 0);
    EXPECT_EQ(rig->e().requested_width, 1236u);
    rig->release();
    EXPECT_FALSE(rig->e().resize_drag);
    EXPECT_FALSE(rig->notes->queue.try_pop()) << "no key played";
  }
  {
    SCOPED_TRACE("a settings-menu row over the keys");
    auto rig = keyboard_rig();
    rig->e().strip_press(StripTarget::bar_(zt41_panel::strip::BarTarget::Settings));
    ASSERT_TRUE(rig->e().learning.menu);
    const auto& menu = rig->e().learning.menu->menu;
    const auto& fonts = rig->e().renderer.fonts();
    std::optional<std::pair<double, double>> spot;
    for (double y = menu.y; y < 1775 && !spot; y += 3) {
      const auto h = menu.hit(fonts, menu.x + 10, y);
      if (h.kind == zt41_panel::learn::MenuHit::Kind::Item && kb::hit(rig->e().playing.lowest, menu.x + 10, y))
        spot = std::pair{menu.x + 10, y};
    }
    ASSERT_TRUE(spot) << "no menu row lies over the keys";
    rig->move(spot->first, spot->second);
    EXPECT_EQ(menu.hovered, menu.hit(fonts, spot->first, spot->second).item);
    EXPECT_FALSE(rig->e().playing.hovered_key);
    rig->press(spot->first, spot->second);
    rig->release();
    EXPECT_FALSE(rig->notes->queue.try_pop()) << "no key played";
  }
  {
    SCOPED_TRACE("a Shift fine drag carried over the keys");
    auto rig = keyboard_rig();
    rig->params->cutoff.set_normalized_value(0.9f);
    const auto c = zt41_panel::controls::table[row("cutoff")].centre();
    rig->press(c.x, c.y);
    rig->nudge(0, 4);
    rig->move(c.x, 1300, xshell::mods::shift);
    ASSERT_TRUE(rig->e().gesture);
    const double over_keys = rig->e().gesture->value;
    rig->move(c.x, 1500, xshell::mods::shift);
    EXPECT_LT(rig->e().gesture->value, over_keys) << "the drag froze over the keys";
    EXPECT_GT(rig->e().gesture->value, over_keys - 0.05) << "a fine drag";
    rig->release();
    EXPECT_FALSE(rig->notes->queue.try_pop()) << "no key played";
  }
}

// An octave button is drawn pressed while the pointer holds it down on it.
TEST(EditorInput, OctaveButtonsShowPressed) {
  using Kind = zt41_panel::keyboard::KeyHit::Kind;
  for (const auto& b : zt41_panel::keyboard::buttons) {
    Rig rig;
    rig.e().keyboard_view = true;
    rig.e().playing.keyboard_view = true;
    const auto pressed = [&] {
      rig.advance(20);
      rig.e().draw();
      const auto& keys = rig.e().strip_scene.keyboard;
      return keys && keys->pressed ? std::optional<Kind>(keys->pressed->kind) : std::nullopt;
    };
    rig.move(b.centre, 1074);
    EXPECT_EQ(pressed(), std::nullopt) << b.label << " only hovered";
    rig.press(b.centre, 1074);
    EXPECT_EQ(pressed(), b.hit) << b.label;
    rig.move(b.centre, 1300);
    EXPECT_EQ(pressed(), std::nullopt) << b.label << " the pointer moved off";
    rig.move(b.centre, 1074);
    EXPECT_EQ(pressed(), b.hit) << b.label << " back on it";
    rig.release();
    EXPECT_EQ(pressed(), std::nullopt) << b.label << " released";
  }
}

// The release notes move with the wheel, on screen too.
TEST(EditorInput, WhatsNewWheelRedrawsTheView) {
  Rig rig(false);  // the compact window with large lettering: the notes scroll
  rig.e().set_lettering(true);
  rig.e().show_release_notes(zt41_plugin::whats_new::current());
  ASSERT_TRUE(rig.e().draw());
  ASSERT_TRUE(rig.e().notes_view->scrolling()) << "notes too short to scroll";
  const canvas::Picture before = *rig.e().composed;
  for (int i = 0; i < 4; ++i) pointer_input(rig.e(), xshell::WheelScrolled{xshell::WheelScrolled::Unit::Lines, 0, -1, 0});
  ASSERT_GT(rig.e().notes_view->first(), 0u);
  rig.advance(20);
  ASSERT_TRUE(rig.e().draw()) << "the moved view was not drawn";
  bool changed = false;
  for (int y = 0; y < before.height() && !changed; ++y)
    changed = !std::equal(before.row(y), before.row(y) + before.width(), rig.e().composed->row(y));
  EXPECT_TRUE(changed);
}

TEST(EditorSettingsActions, MidiListSelectionAndLook) {
  Rig rig;
  rig.e().show_midi_list(60);
  EXPECT_TRUE(rig.e().learning.list_shown);
  EXPECT_EQ(rig.e().learning.selected, 57u);
  EXPECT_TRUE(rig.e().browser.is_open());
  Rig other;
  other.e().show_midi_list(30);
  EXPECT_EQ(other.e().learning.scroll, 14u) << "rows 14 to 30 shown";

  // The look already shown writes the setting but keeps the renderer.
  Rig look;
  const bool realistic = look.e().renderer.look() == 1;
  look.e().composed = *canvas::Picture::make(4, 4);
  look.e().set_look(realistic);
  EXPECT_TRUE(look.e().composed);
  look.e().set_look(!realistic);
  EXPECT_FALSE(look.e().composed);
  EXPECT_EQ(look.e().renderer.look(), realistic ? 0 : 1);
  EXPECT_EQ(zt41_plugin::settings::Settings::read(look.dir / "settings.toml").skin,
            realistic ? zt41_plugin::settings::Skin::Classic : zt41_plugin::settings::Skin::Realistic);

  look.e().keep_settings(6, 90);
  EXPECT_EQ(look.e().settings.keyboard_root, 84);
}

} // namespace
