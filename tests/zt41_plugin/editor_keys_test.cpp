// Keys of the open editor: twins arriving by both roads, and typed readout values.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <cmath>
#include <string>
#include <vector>

#include "zt41_plugin/editor/key_twins.hpp"
#include "zt41_plugin/editor/keys.hpp"
#include "zt41_plugin/editor/operated.hpp"
#include "zt41_plugin/editor/typed.hpp"
#include "zt41_plugin/preset_fakes.hpp"

namespace {

using namespace zt41_plugin::editor;
using std::chrono::milliseconds;
using zt41_plugin_test::RecordingGui;

xshell::KeyEvent text_key(std::string text, bool down = true) {
  xshell::KeyEvent e;
  e.key.text = std::move(text);
  e.down = down;
  return e;
}

xshell::KeyEvent named_key(xshell::NamedKey key, bool down = true) {
  xshell::KeyEvent e;
  e.key.named = key;
  e.down = down;
  return e;
}

// Keys arriving by the two roads as the open editor meets them: a window key
// is passed on when it is read; a host key is offered at its instant and
// taken at the next frame, which then lets go what a hole no longer holds.
struct Roads {
  enum class Road { Window, Host, Frame };
  struct Step {
    int ms;
    Road road;
    xshell::KeyEvent event;
  };
  std::vector<Step> script;

  // A press and release of `text` (empty: a key the window could not read).
  Roads& press(int ms, Road road, const std::string& text) {
    for (const bool down : {true, false}) {
      xshell::KeyEvent e = text_key(text, down);
      e.unreadable = text.empty();
      script.push_back({ms, road, e});
    }
    return *this;
  }
  Roads& window(int ms, const std::string& text) { return press(ms, Road::Window, text); }
  Roads& host(int ms, const std::string& text) { return press(ms, Road::Host, text); }
  Roads& frame(int ms) {
    script.push_back({ms, Road::Frame, {}});
    return *this;
  }

  // What reached the editor: each press's text ("?" for an unreadable one)
  // and, apart, each release's.
  struct Typed {
    std::string down, up;
  };
  // Runs the script; `after_each` sees what was passed on so far at each step.
  Typed run(const std::function<void(int ms, const Typed&)>& after_each = {}) const {
    const Instant t0{std::chrono::seconds(50)};
    KeyTwins twins;
    std::uint64_t offers = 0;
    std::vector<xshell::KeyEvent> offered;
    Typed typed;
    for (const Step& s : script) {
      const Instant now = t0 + milliseconds(s.ms);
      KeyTwins::Keys out;
      switch (s.road) {
        case Road::Window: twins.from_window(s.event, now, offers, out); break;
        case Road::Host:
          ++offers;
          offered.push_back(s.event);
          break;
        case Road::Frame:
          for (const auto& e : std::exchange(offered, {})) twins.from_host(e, now, out);
          twins.settle(now, out);
          break;
      }
      for (const auto& e : out) (e.down ? typed.down : typed.up) += e.unreadable ? "?" : e.key.text;
      if (after_each) after_each(s.ms, typed);
    }
    return typed;
  }
};

TEST(EditorKeyTwins, EachKeyFromBothRoadsReachesTheEditorOnceInTheOrderTyped) {
  struct Case {
    const char* what;
    Roads roads;
    std::string typed;
  };
  const Case cases[] = {
      {"a key by both roads, host first", Roads{}.host(0, "a").frame(5).window(20, "a"), "a"},
      {"a key by both roads, window first", Roads{}.window(0, "a").host(1, "a").frame(10), "a"},
      // A loaded machine: the frame that takes the host's copy comes late.
      {"copies 400 ms apart, window first", Roads{}.window(0, "a").host(1, "a").frame(400), "a"},
      {"copies 400 ms apart, host first", Roads{}.host(0, "a").frame(5).window(405, "a"), "a"},
      {"the same key typed again later is new", Roads{}.host(0, "a").frame(5).window(20, "a").host(200, "a").frame(
           205).window(220, "a"), "aa"},
      {"copies further apart than a twin waits are two keys", Roads{}.host(0, "a").frame(5).window(1100, "a"), "aa"},
      // The window could not read the first key; the host's copy fills it and
      // the window keys behind it wait for it.
      {"an unreadable key filled by the host's copy",
       Roads{}.host(0, "Ж").window(3, "").host(12, "а").window(13, "а").host(24, "р").window(25, "р").frame(30),
       "Жар"},
      {"the host's copy offered after the window read the hole",
       Roads{}.host(0, "x").frame(5).window(10, "x").window(100, "").window(110, "а").host(112, "Ж").host(113, "а")
           .frame(120),
       "xЖа"},
      {"two holes in a row",
       Roads{}.host(0, "Ж").window(3, "").host(12, "п").window(13, "").host(24, "а").window(25, "а").frame(30),
       "Жпа"},
      {"a frame long after the keys", Roads{}.host(0, "Ж").window(1, "").host(2, "а").window(3, "а").frame(350),
       "Жа"},
      // A host that forwards only some keys, or a road that drops one.
      {"the host forwards only the last key",
       Roads{}.host(0, "\n").window(0, "a").window(5, "b").window(10, "\n").frame(15).host(500, "a").frame(505),
       "ab\na"},
      {"the host skips the key of a hole",
       Roads{}.host(0, "x").frame(1).window(2, "x").window(100, "").host(110, "b").window(111, "b").frame(115), "x?b"},
      {"the host drops a key", Roads{}.host(0, "Ж").window(1, "").host(2, "а").window(3, "а").window(4, "р").frame(10),
       "Жар"},
      {"the window drops a key",
       Roads{}.window(0, "a").host(1, "a").host(2, "b").window(3, "c").host(4, "c").frame(10), "acb"},
  };
  for (const Case& c : cases) {
    const auto typed = c.roads.run();
    EXPECT_EQ(typed.down, c.typed) << c.what;
    EXPECT_EQ(typed.up, c.typed) << c.what << ": the releases";
  }
}

TEST(EditorKeyTwins, OnlyTheSameKeyAndStateByTheOtherRoadIsATwin) {
  const Instant t0{std::chrono::seconds(50)};
  KeyTwins twins;
  // Whether the key is passed on (new), by each road.
  const auto host = [&](const xshell::KeyEvent& e, int ms) {
    KeyTwins::Keys out;
    twins.from_host(e, t0 + milliseconds(ms), out);
    return !out.empty();
  };
  const auto window = [&](const xshell::KeyEvent& e, int ms) {
    KeyTwins::Keys out;
    twins.from_window(e, t0 + milliseconds(ms), 2, out);
    return !out.empty();
  };
  ASSERT_TRUE(host(text_key("a"), 0));
  // The same road again, another key and another state are new.
  EXPECT_TRUE(host(text_key("a"), 10));
  EXPECT_TRUE(window(text_key("b"), 20));
  EXPECT_TRUE(window(text_key("a", false), 30));
  EXPECT_TRUE(window(named_key(xshell::NamedKey::Enter), 30));
  // Two host presses of "a" are matched one by one by the window's two.
  EXPECT_FALSE(window(text_key("a"), 40));
  EXPECT_FALSE(window(text_key("a"), 50));
  EXPECT_TRUE(window(text_key("a"), 60));
  // The host's release and Enter find the window's.
  EXPECT_FALSE(host(text_key("a", false), 70));
  EXPECT_FALSE(host(named_key(xshell::NamedKey::Enter), 70));
}

TEST(EditorKeyTwins, KeysBehindAHoleWaitOnlyWhileTheHostForwardsAndBriefly) {
  // No host road (or one that never forwards): nothing waits.
  Roads{}.window(0, "").window(1, "а").window(2, "р").run([](int ms, const Roads::Typed& t) {
    EXPECT_EQ(t.down, ms == 0 ? "?" : ms == 1 ? "?а" : "?ар") << "at " << ms << " ms";
  });
  // The host forwards keys but never this one: the keys wait until the
  // wait ends, then follow the ignored hole in order.
  const auto waited = Roads{}
                          .host(0, "x")
                          .frame(1)
                          .window(2, "x")
                          .window(100, "")
                          .window(101, "а")
                          .frame(250)
                          .window(300, "р")
                          .frame(399)
                          .frame(400)
                          .run([](int ms, const Roads::Typed& t) {
                            EXPECT_EQ(t.down, ms == 0 ? "" : ms < 400 ? "x" : "x?ар") << "at " << ms << " ms";
                          });
  EXPECT_EQ(waited.up, "x?ар");
  // A fast typist fills the count a hole may hold before the wait ends.
  Roads many;
  many.host(0, "x").frame(1).window(2, "x").window(100, "");
  for (int i = 1; i <= 17; ++i) many.window(100 + i, "a");
  const auto counted = many.run([](int ms, const Roads::Typed& t) {
    if (ms >= 100) {
      EXPECT_EQ(t.down, ms < 117 ? "x" : "x?aaaaaaaaaaaaaaaaa") << "at " << ms << " ms";
    }
  });
  EXPECT_EQ(counted.up, "x?aaaaaaaaaaaaaaaaa");
  // A late copy of the hole's key is its twin, not a key typed out of order;
  // a press after the twins' wait is new.
  const auto late = Roads{}
                        .host(0, "x")
                        .frame(1)
                        .window(2, "x")
                        .window(100, "")
                        .window(101, "а")
                        .frame(400)
                        .host(401, "Ж")
                        .host(402, "а")
                        .frame(410)
                        .host(1500, "Ж")
                        .frame(1510)
                        .run();
  EXPECT_EQ(late.down, "x?аЖ");
}
TEST(EditorKeys, WindowKeysAsTheDrawerTakesThem) {
  using Named = zt41_plugin::presets::KeyEvent::Named;
  struct Case {
    xshell::KeyEvent event;
    Named named;
    std::string text;
    bool modifier;
  };
  auto with = [](xshell::KeyEvent e, std::uint8_t mods) {
    e.modifiers = mods;
    return e;
  };
  const Case cases[] = {
      {named_key(xshell::NamedKey::Down), Named::ArrowDown, "", false},
      {named_key(xshell::NamedKey::PageUp), Named::PageUp, "", false},
      {named_key(xshell::NamedKey::Escape, false), Named::Escape, "", false},
      {with(text_key("s"), xshell::mods::control), Named::None, "s", false},
      {named_key(xshell::NamedKey::Shift), Named::Other, "", true},
      {named_key(xshell::NamedKey::F5), Named::Other, "", false},
      {text_key(""), Named::Other, "", false},
  };
  for (const auto& c : cases) {
    const auto k = browser_key(c.event);
    EXPECT_EQ(k.named, c.named);
    EXPECT_EQ(k.text, c.text);
    EXPECT_EQ(k.release, !c.event.down);
    EXPECT_EQ(k.control, (c.event.modifiers & xshell::mods::control) != 0);
    EXPECT_EQ(is_modifier(c.event), c.modifier);
  }
}

// Types each text in turn as one key each, and answers the text held.
std::string typed_after(std::uint8_t target, const std::vector<std::string>& keys) {
  std::string typed;
  for (const auto& k : keys) EXPECT_EQ(typed_key(typed, target, text_key(k)), TypedStep::Typing);
  return typed;
}

TEST(EditorTypedValue, EntryKeepsOnlyWhatFormsANumberForTheReadout) {
  struct Case {
    std::uint8_t target;
    std::vector<std::string> keys;
    std::string held;
  };
  const Case cases[] = {
      {readout::LEVEL, {"-", "1", "2", "3"}, "-12"},
      {readout::LEVEL, {"1", ".", "2", "5", "6"}, "1.25"},
      {readout::DRIVE, {"1", "2", ".", "5"}, "12.5"},
      {readout::DRIVE, {"1", "2", "3", "."}, "123"},
      {readout::DRIVE, {".", "5", "."}, ".5"},
      {readout::DRIVE, {"-", "5"}, "5"},
      {readout::LEVEL, {"5", "-"}, "5"},
      {readout::VOICES, {"1", "x", "é", " ", "1"}, "11"},
      {readout::ENTROPY, {"42"}, "42"},  // one key typing two characters
  };
  for (const auto& c : cases) EXPECT_EQ(typed_after(c.target, c.keys), c.held) << c.held;
}

TEST(EditorTypedValue, EditingKeysBackspaceEscapeEnterAndKeyUps) {
  std::string typed = "-12";
  EXPECT_EQ(typed_key(typed, readout::LEVEL, named_key(xshell::NamedKey::Backspace)), TypedStep::Typing);
  EXPECT_EQ(typed, "-1");
  EXPECT_EQ(typed_key(typed, readout::LEVEL, text_key("5", false)), TypedStep::Typing);
  EXPECT_EQ(typed, "-1");
  EXPECT_EQ(typed_key(typed, readout::LEVEL, named_key(xshell::NamedKey::Escape, false)), TypedStep::Typing);
  EXPECT_EQ(typed_key(typed, readout::LEVEL, named_key(xshell::NamedKey::Escape)), TypedStep::Dropped);
  EXPECT_EQ(typed_key(typed, readout::LEVEL, named_key(xshell::NamedKey::Enter)), TypedStep::Apply);
  typed.clear();
  EXPECT_EQ(typed_key(typed, readout::LEVEL, named_key(xshell::NamedKey::Backspace)), TypedStep::Typing);
  EXPECT_EQ(typed, "");
}

TEST(EditorTypedValue, EnterSetsTheParameterInItsOwnUnitInOneGesture) {
  zt41_plugin::params::Zt41Params params;
  const auto knobs = freq_knobs(params);
  struct Case {
    std::uint8_t target;
    const char* text;
    const char* id;
    float plain;  // what the parameter holds afterwards
  };
  const Case cases[] = {
      {readout::LEVEL, "-12", "level", -12.0f},
      {readout::LEVEL, "1.25", "level", 1.25f},
      {readout::LEVEL, "99", "level", 12.0f},  // clamped to the range's end
      {readout::VOICES, "11", "voices", 10.0f},
      {readout::VOICES, "1.4", "voices", 2.0f},
      {readout::VOICES, "6.5", "voices", 7.0f},  // halves away from zero
      {readout::WIDTH, "30", "spread", 30.0f},
      {readout::DRIVE, "12.5", "drive", 12.5f},
  };
  for (const auto& c : cases) {
    RecordingGui gui;
    EXPECT_TRUE(apply_typed(params, knobs, gui, c.target, c.text)) << c.text;
    const auto param = *params.find(c.id);
    ASSERT_EQ(gui.gestures(), std::vector{param}) << c.text;
    EXPECT_NEAR(param.preview_plain(param.unmodulated_normalized_value()), c.plain, 1e-3) << c.text;
  }
}

TEST(EditorTypedValue, TextsThatAreNoNumberChangeNothing) {
  zt41_plugin::params::Zt41Params params;
  const auto knobs = freq_knobs(params);
  for (const char* text : {"", "-", ".", "-.", "1.2.3", "nan", "inf"}) {
    RecordingGui gui;
    EXPECT_FALSE(apply_typed(params, knobs, gui, readout::LEVEL, text)) << text;
    EXPECT_TRUE(gui.calls.empty()) << text;
  }
  RecordingGui gui;
  EXPECT_FALSE(apply_typed(params, knobs, gui, 4, "5")) << "readout 4 takes no typed value";
  EXPECT_TRUE(gui.calls.empty());
}

} // namespace
