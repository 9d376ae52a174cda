// Keys of the open editor: twins arriving by both roads, and typed readout values.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(EditorKeyTwins, AKeyArrivingByBothRoadsWithin150MsIsHandledOnce) {
  const Instant t0{std::chrono::seconds(50)};
  struct Case {
    const char* what;
    bool first_from_host;
    milliseconds gap;
    bool second_new;
  };
  const Case cases[] = {
      {"host then window at 100 ms", true, milliseconds(100), false},
      {"window then host at 100 ms", false, milliseconds(100), false},
      {"host then window at 149 ms", true, milliseconds(149), false},
      {"host then window at exactly 150 ms", true, milliseconds(150), true},
      {"host then window at 200 ms", true, milliseconds(200), true},
  };
  for (const auto& c : cases) {
    KeyTwins twins;
    const auto a = text_key("a");
    EXPECT_TRUE(c.first_from_host ? twins.from_host(a, t0) : twins.from_window(a, t0)) << c.what;
    EXPECT_EQ(c.first_from_host ? twins.from_window(a, t0 + c.gap) : twins.from_host(a, t0 + c.gap), c.second_new)
        << c.what;
  }
}

TEST(EditorKeyTwins, OnlyTheSameKeyAndStateByTheOtherRoadIsATwin) {
  const Instant t0{std::chrono::seconds(50)};
  KeyTwins twins;
  ASSERT_TRUE(twins.from_host(text_key("a"), t0));
  // The same road again, another key and another state are new.
  EXPECT_TRUE(twins.from_host(text_key("a"), t0 + milliseconds(10)));
  EXPECT_TRUE(twins.from_window(text_key("b"), t0 + milliseconds(20)));
  EXPECT_TRUE(twins.from_window(text_key("a", false), t0 + milliseconds(30)));
  EXPECT_TRUE(twins.from_window(named_key(xshell::NamedKey::Enter), t0 + milliseconds(30)));
  // Two host presses of "a" are matched one by one by the window's two.
  EXPECT_FALSE(twins.from_window(text_key("a"), t0 + milliseconds(40)));
  EXPECT_FALSE(twins.from_window(text_key("a"), t0 + milliseconds(50)));
  EXPECT_TRUE(twins.from_window(text_key("a"), t0 + milliseconds(60)));
  // The host's release and Enter find the window's.
  EXPECT_FALSE(twins.from_host(text_key("a", false), t0 + milliseconds(70)));
  EXPECT_FALSE(twins.from_host(named_key(xshell::NamedKey::Enter), t0 + milliseconds(70)));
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
