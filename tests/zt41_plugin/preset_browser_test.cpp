// The preset browser against a recording GUI context, a fake clock and a
// temporary preset folder (the 19 factory presets plus what a test writes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../support/editor_setup.hpp"
#include "held_lock.hpp"
#include "hostwire/wrapper/clap/entry.hpp"
#include "hostwire/wrapper/vst3/factory.hpp"
#include "preset_fakes.hpp"
#include "temp_dir.hpp"
#include "zt41_panel/presets/drawer_items.hpp"
#include "zt41_panel/strip_layout.hpp"
#include "zt41_plugin/editor/keys.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/presets_browser.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

using namespace zt41_plugin::presets;
using zt41_panel::presets::DrawerTarget;
using zt41_panel::presets::PresetKey;
using zt41_plugin::params::Zt41Params;
using zt41_plugin_test::FakeClock;
using zt41_plugin_test::RecordingGui;
using zt41_plugin_test::slurp;
using zt41_plugin_test::spit;
using zt41_plugin_test::TempDir;

KeyEvent typed(std::string text) { return {KeyEvent::Named::None, std::move(text)}; }
KeyEvent named(KeyEvent::Named n) { return {n, {}}; }

struct Fixture {
  TempDir dir;
  Zt41Params params;
  RecordingGui gui;
  FakeClock time;
  Browser browser{zt41_plugin::library::Library(dir.path()), params.preset, time.clock()};

  void open() {
    browser.show(true, params);
    browser.tick(params);
  }
  std::size_t row_of(std::string_view name) const {
    const auto& rows = browser.scene().rows;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return rows.size();
  }
  void press_row(std::string_view name) { browser.drawer_press(DrawerTarget::row(row_of(name)), 0, params, gui); }
  void button(PresetKey k) { browser.drawer_press(DrawerTarget::button(k), 0, params, gui); }
  void type(std::string text) { browser.key(typed(std::move(text)), params, gui); }
  void key(KeyEvent::Named n) { browser.key(named(n), params, gui); }
  const std::string& status() const { return browser.scene().message; }
  bool listed(std::string_view name) const {
    const auto& rows = browser.scene().rows;
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
  }
};

TEST(Browser, SlideAndShow) {
  Fixture f;
  EXPECT_EQ(f.browser.reveal(), 0.0);
  f.browser.show(true, f.params);
  f.time.advance(0.07);
  EXPECT_DOUBLE_EQ(f.browser.reveal(), 0.75);
  f.browser.show(true, f.params);  // already open: no new slide
  EXPECT_DOUBLE_EQ(f.browser.reveal(), 0.75);
  f.time.advance(0.07);
  f.browser.tick(f.params);
  EXPECT_EQ(f.browser.reveal(), 1.0);
  EXPECT_TRUE(f.browser.bar().open);
  f.browser.show(false, f.params);
  f.time.advance(0.07);
  EXPECT_DOUBLE_EQ(f.browser.reveal(), 0.25);
}

TEST(Browser, ChooseAppliesOnlyChangesAndSetsCurrent) {
  Fixture f;
  f.open();
  f.params.midi_bend_range.set_plain_value(7.0f);
  f.press_row("Felt Bass");
  EXPECT_EQ(f.browser.current(), "Felt Bass");
  EXPECT_FALSE(f.gui.gestures().empty());
  EXPECT_EQ(f.gui.sets_of(&f.params.midi_bend_range), 0u);
  EXPECT_FLOAT_EQ(f.params.midi_bend_range.unmodulated_value(), 7.0f);
  EXPECT_EQ(f.params.osc1_range.unmodulated_value(), zt41_plugin::params::Footage::R16);
  EXPECT_TRUE(f.browser.scene().rows[f.row_of("Felt Bass")].current);
  // Felt Bass's curve of the current QUALITY (LO) went into the store with identity 0.
  const auto felt = *f.browser.library().find("Felt Bass");
  EXPECT_EQ(f.params.drive_curve.store->saved().db, *felt.sound.drive_curve_lo);
  EXPECT_EQ(f.params.drive_curve.store->saved().sound, 0u);

  // Choosing it again is silent.
  f.gui.calls.clear();
  f.time.advance(1.0);
  f.press_row("Felt Bass");
  EXPECT_TRUE(f.gui.calls.empty());
}

TEST(Browser, ANewCurrentPresetNameTellsTheHost) {
  Fixture f;
  int told = 0;
  f.browser.on_change([&] { ++told; });
  f.open();
  f.press_row("Felt Bass");
  EXPECT_EQ(told, 1);
  f.time.advance(1.0);
  f.press_row("Felt Bass");  // the same name again
  EXPECT_EQ(told, 1);
  f.browser.set_current("");
  EXPECT_EQ(told, 2);
}

TEST(Browser, CurveFollowsQualityWithFallback) {
  using zt41_plugin::params::QualityMode;
  zt41_plugin::library::Sound s;
  const zt41_plugin::library::DriveCurve hi{-1, -2, -3, -4}, lo{-5, -6, -7, -8};
  EXPECT_EQ(curve_for(s, QualityMode::Hi), std::nullopt);
  s.drive_curve = hi;
  EXPECT_EQ(curve_for(s, QualityMode::Lo), hi);  // only the HI curve: LO takes it
  s.drive_curve_lo = lo;
  EXPECT_EQ(curve_for(s, QualityMode::Lo), lo);
  EXPECT_EQ(curve_for(s, QualityMode::Ultra), hi);
  s.drive_curve.reset();
  EXPECT_EQ(curve_for(s, QualityMode::Hi), lo);

  // A preset without curves leaves the store alone.
  Fixture f;
  spit(f.dir / "plain.toml", "name = \"Plain\"\n");
  f.open();
  const zt41_plugin::drive::Saved marked{5, {-1, -1, -1, -1}};
  f.params.drive_curve.store->load(marked);
  f.press_row("Plain");
  EXPECT_EQ(f.params.drive_curve.store->saved(), marked);
}

TEST(Browser, StepWrapsAndSkipsEmptyList) {
  Fixture f;
  f.open();
  const auto& shown = f.browser.shown();
  ASSERT_GE(shown.size(), 2u);
  const std::string first = shown.front().sound.name, last = shown.back().sound.name;
  f.browser.step(-1, f.params, f.gui);  // no current preset: the last
  EXPECT_EQ(f.browser.current(), last);
  EXPECT_EQ(f.browser.scene().list_scroll, shown.size() - 17);
  f.browser.step(1, f.params, f.gui);  // wraps
  EXPECT_EQ(f.browser.current(), first);
  EXPECT_EQ(f.browser.scene().list_scroll, 0u);

  f.type("no preset is called this");
  EXPECT_TRUE(f.browser.shown().empty());
  f.gui.calls.clear();
  f.browser.step(1, f.params, f.gui);
  EXPECT_EQ(f.browser.current(), first);
  EXPECT_TRUE(f.gui.calls.empty());
}

TEST(Browser, DoublePress) {
  Fixture f;
  f.open();
  f.press_row("Felt Bass");
  f.time.advance(0.3);
  f.press_row("Felt Bass");
  EXPECT_FALSE(f.browser.is_open());

  f.open();
  f.time.advance(1);
  f.press_row("Felt Bass");
  f.time.advance(0.1);
  f.press_row("Saw Monolith");  // another row
  EXPECT_TRUE(f.browser.is_open());
  f.time.advance(0.1);
  f.press_row("Saw Monolith");  // a double press on it
  EXPECT_FALSE(f.browser.is_open());
  f.open();
  f.time.advance(0.1);
  f.press_row("Saw Monolith");  // right after: a new count
  EXPECT_TRUE(f.browser.is_open());
  f.time.advance(0.4);  // exactly 0.4 s is not a double press
  f.press_row("Saw Monolith");
  EXPECT_TRUE(f.browser.is_open());
}

TEST(Browser, EditedFlagOnAndOff) {
  Fixture f;
  f.open();
  f.press_row("Felt Bass");
  f.browser.tick(f.params);
  EXPECT_TRUE(f.browser.bar().found);
  EXPECT_FALSE(f.browser.bar().edited);
  const float was = f.params.cutoff.unmodulated_normalized_value();
  f.params.cutoff.set_normalized_value(was + 0.01f);
  f.browser.tick(f.params);
  EXPECT_TRUE(f.browser.bar().edited);
  f.params.cutoff.set_normalized_value(was + 0.00005f);  // within 1e-4
  f.browser.tick(f.params);
  EXPECT_FALSE(f.browser.bar().edited);
}

TEST(Browser, LoadedStateNamesAPreset) {
  Fixture f;
  f.browser.set_current("felt BASS");  // as a host state leaves it
  f.browser.tick(f.params);
  EXPECT_TRUE(f.browser.bar().found);
  EXPECT_EQ(f.browser.bar().name, "Felt Bass");
  EXPECT_TRUE(f.browser.bar().edited);  // the panel is at its defaults
  f.browser.set_current("Gone");
  f.browser.tick(f.params);
  EXPECT_FALSE(f.browser.bar().found);
  EXPECT_EQ(f.browser.bar().name, "Gone");
  EXPECT_FALSE(f.browser.bar().edited);
}

TEST(Browser, ChosenTagOutlivesItsPresets) {
  Fixture f;
  spit(f.dir / "own.toml", "name = \"Own\"\ntags = [\"zzonly\"]\n");
  f.open();
  const auto& tags = f.browser.scene().tags;
  const auto at = std::find_if(tags.begin(), tags.end(), [](const auto& t) { return t.first == "zzonly"; });
  ASSERT_NE(at, tags.end());
  const auto index = static_cast<std::size_t>(at - tags.begin());
  f.browser.drawer_press(DrawerTarget::tag(index), 0, f.params, f.gui);
  EXPECT_EQ(f.browser.shown().size(), 1u);
  std::filesystem::remove(f.dir / "own.toml");
  f.time.advance(2.1);
  f.browser.tick(f.params);  // the 2 s re-read
  EXPECT_TRUE(f.browser.shown().empty());
  ASSERT_EQ(f.browser.scene().tags.back(), (std::pair<std::string, bool>{"zzonly", true}));
  f.browser.drawer_press(DrawerTarget::tag(f.browser.scene().tags.size() - 1), 0, f.params, f.gui);
  EXPECT_TRUE(std::none_of(tags.begin(), tags.end(), [](const auto& t) { return t.first == "zzonly"; }));
}

TEST(Browser, ScrollRanges) {
  {
    Fixture f;
    spit(f.dir / "u.toml", "name = \"Umbra\"\n");
    f.open();
    ASSERT_EQ(f.browser.scene().rows.size(), 20u);
    f.browser.scroll(10);
    EXPECT_EQ(f.browser.scene().list_scroll, 3u);
    f.browser.scroll(-1);
    EXPECT_EQ(f.browser.scene().list_scroll, 2u);
    f.browser.scroll(-5);
    EXPECT_EQ(f.browser.scene().list_scroll, 0u);
    f.browser.scroll(3);
    f.type("umbra");  // one row left: back to 0 and stays there
    EXPECT_EQ(f.browser.scene().list_scroll, 0u);
    f.browser.scroll(3);
    EXPECT_EQ(f.browser.scene().list_scroll, 0u);
  }
  Fixture f;
  f.open();
  const std::size_t have = f.browser.scene().tags.size();
  ASSERT_LT(have, 33u);
  std::string list;
  for (std::size_t i = have; i < 33; ++i) list += (list.empty() ? "\"t" : ", \"t") + std::to_string(i) + "\"";
  f.browser.scroll_tags(1);
  EXPECT_EQ(f.browser.scene().tag_scroll, have > 32 ? 1u : 0u);
  spit(f.dir / "tags.toml", "name = \"Tagged\"\ntags = [" + list + "]\n");
  f.browser.reread();
  ASSERT_EQ(f.browser.scene().tags.size(), 33u);
  f.browser.scroll_tags(5);
  EXPECT_EQ(f.browser.scene().tag_scroll, 1u);
  f.browser.scroll_tags(-9);
  EXPECT_EQ(f.browser.scene().tag_scroll, 0u);
}

TEST(Browser, StarActsOnThePressedRow) {
  Fixture f;
  // A user preset named like a factory preset, standing in for another.
  spit(f.dir / "hat.toml", "name = \"Tight Hat\"\nreplaces = \"Bright Xylo\"\n");
  f.open();
  const auto& rows = f.browser.scene().rows;
  std::vector<std::size_t> hats;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == "Tight Hat") hats.push_back(i);
  ASSERT_EQ(hats.size(), 2u);
  const auto own = std::find_if(hats.begin(), hats.end(), [&](std::size_t i) { return rows[i].origin; });
  ASSERT_NE(own, hats.end());
  const std::size_t mine = *own, theirs = mine == hats[0] ? hats[1] : hats[0];
  f.browser.drawer_press(DrawerTarget::row_mark(mine), 0, f.params, f.gui);
  EXPECT_EQ(f.status(), "");
  EXPECT_TRUE(f.browser.scene().rows[mine].favorite);
  EXPECT_FALSE(f.browser.scene().rows[theirs].favorite);
  f.browser.drawer_press(DrawerTarget::row_mark(theirs), 0, f.params, f.gui);
  EXPECT_TRUE(f.browser.scene().rows[mine].favorite);
  EXPECT_TRUE(f.browser.scene().rows[theirs].favorite);
  f.browser.drawer_press(DrawerTarget::row_mark(mine), 0, f.params, f.gui);
  EXPECT_FALSE(f.browser.scene().rows[mine].favorite);
  EXPECT_TRUE(f.browser.scene().rows[theirs].favorite);
}

TEST(BrowserEditing, DeleteUserPresetTwiceOrCancel) {
  Fixture f;
  spit(f.dir / "own.toml", "name = \"Own\"\n");
  f.open();
  f.press_row("Own");
  f.button(PresetKey::Delete);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::ConfirmDelete);
  EXPECT_FALSE(f.browser.scene().prompt->restorable);
  f.key(KeyEvent::Named::Escape);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
  EXPECT_TRUE(f.browser.is_open());
  f.button(PresetKey::Delete);
  f.button(PresetKey::Delete);
  EXPECT_EQ(f.status(), "Deleted Own.");
  EXPECT_FALSE(f.listed("Own"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "own.toml"));
  EXPECT_EQ(f.browser.current(), "Own");  // the panel keeps the sound
}

TEST(BrowserEditing, RemoveFactoryThenRestore) {
  Fixture f;
  f.open();
  f.button(PresetKey::Restore);
  EXPECT_EQ(f.status(), "No factory preset was deleted.");
  EXPECT_FALSE(std::filesystem::exists(f.browser.library().overlay_path()));
  f.press_row("Felt Bass");
  f.button(PresetKey::Delete);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::ConfirmRemove);
  EXPECT_TRUE(f.browser.scene().prompt->restorable);
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.status(), "Deleted Felt Bass.");
  EXPECT_FALSE(f.listed("Felt Bass"));
  f.button(PresetKey::Restore);
  EXPECT_EQ(f.status(), "Restored Felt Bass.");
  EXPECT_TRUE(f.listed("Felt Bass"));
}

TEST(BrowserEditing, RevertOnlyEditedFactory) {
  Fixture f;
  spit(f.dir / "own.toml", "name = \"Own\"\n");
  spit(f.dir / "felt.toml", "name = \"felt bass\"\n");
  f.open();
  f.button(PresetKey::Revert);
  EXPECT_EQ(f.status(), "Choose a preset first.");
  for (const char* name : {"Own", "Saw Monolith"}) {
    f.press_row(name);
    f.button(PresetKey::Revert);
    EXPECT_EQ(f.status(), "Only a factory preset you changed can be reverted.") << name;
  }
  f.press_row("felt bass");
  f.button(PresetKey::Revert);
  EXPECT_EQ(f.status(), "Felt Bass is the factory's again.");
  EXPECT_TRUE(f.listed("Felt Bass"));
}

TEST(BrowserEditing, Rename) {
  Fixture f;
  spit(f.dir / "a.toml", "name = \"Alpha\"\n");
  spit(f.dir / "b.toml", "name = \"Beta\"\n");
  f.open();
  // The current preset: the persisted name follows.
  f.press_row("Alpha");
  f.button(PresetKey::Rename);
  EXPECT_EQ(f.browser.scene().edit.text, "Alpha");
  EXPECT_EQ(f.browser.scene().focus, 1);
  f.key(KeyEvent::Named::ArrowDown);  // not taken by the browser in the rename field
  EXPECT_EQ(f.browser.current(), "Alpha");
  f.type("2");
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.status(), "");
  EXPECT_EQ(f.browser.current(), "Alpha2");
  EXPECT_TRUE(f.listed("Alpha2"));
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);

  // A name that breaks the rule keeps the rename open with the rule's message.
  f.button(PresetKey::Rename);
  f.type("/");
  f.key(KeyEvent::Named::Enter);
  EXPECT_NE(f.status(), "");
  EXPECT_EQ(f.browser.edit_mode(), EditMode::Rename);
  EXPECT_EQ(f.browser.scene().edit.text, "Alpha2/");

  // Another preset (the target taken, then the current preset changed by a
  // loaded state, which ends the edit).
  f.key(KeyEvent::Named::Escape);
  f.browser.set_current("Beta");
  f.button(PresetKey::Rename);
  f.browser.set_current("Alpha2");
  f.browser.tick(f.params);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
}

TEST(BrowserEditing, RenameOfAVanishedPreset) {
  Fixture f;
  spit(f.dir / "a.toml", "name = \"Alpha\"\n");
  f.open();
  f.press_row("Alpha");
  f.button(PresetKey::Rename);
  std::filesystem::remove(f.dir / "a.toml");
  f.type("x");
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.status(), "Alpha is no longer there.");
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
}

TEST(BrowserEditing, TagsDropCaseDuplicates) {
  Fixture f;
  spit(f.dir / "a.toml", "name = \"Alpha\"\n");
  f.open();
  f.press_row("Alpha");
  f.button(PresetKey::Tags);
  f.type("Warm, warm, dark");
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
  EXPECT_EQ(f.browser.library().find("Alpha")->sound.tags, (std::vector<std::string>{"Warm", "dark"}));
}

TEST(BrowserEditing, SaveAs) {
  Fixture f;
  spit(f.dir / "a.toml", "name = \"Alpha\"\n");
  f.open();
  f.button(PresetKey::SaveAs);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
  EXPECT_EQ(f.browser.scene().focus, 2);
  f.type("   ");
  f.button(PresetKey::SaveAs);  // all spaces: only the focus
  EXPECT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
  EXPECT_EQ(f.status(), "");
  struct Case {
    const char* typed;
    const char* says;
    bool taken;
  };
  const Case cases[] = {
      {"FELT BASS", "Takes the factory's place (REVERT brings it back).", true},
      {"alpha", "Replaces your Alpha.", true},
      {"Fresh", "", false},
  };
  for (const auto& c : cases) {
    f.browser.scene().save_name = {};
    f.browser.scene().save_name.caret = 0;
    f.type(c.typed);
    EXPECT_EQ(f.status(), c.says) << c.typed;
    EXPECT_EQ(f.browser.scene().replaces, c.taken) << c.typed;
  }
  f.key(KeyEvent::Named::Tab);
  EXPECT_EQ(f.browser.scene().focus, 3);
  f.type("pad, Pad");
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.status(), "Saved Fresh.");
  EXPECT_EQ(f.browser.current(), "Fresh");
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
  const auto saved = f.browser.library().find("Fresh");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sound.tags, std::vector<std::string>{"pad"});
  EXPECT_TRUE(saved->sound.drive_curve_lo);  // QUALITY LO by default
  EXPECT_FALSE(saved->sound.drive_curve);
  f.browser.tick(f.params);
  EXPECT_FALSE(f.browser.bar().edited);

  // The bar's save button fills the form from the current preset.
  f.browser.bar_press(5, f.params, f.gui);
  EXPECT_EQ(f.browser.scene().save_name.text, "Fresh");
  EXPECT_EQ(f.status(), "Replaces your Fresh.");
}

// The pre-filled name is selected: the first typed character replaces it,
// a caret move keeps it for editing.
TEST(BrowserEditing, SaveAsNameIsOfferedSelected) {
  using N = KeyEvent::Named;
  struct Case {
    std::vector<N> moves;  // before typing
    const char* typed;
    const char* name;
  };
  const Case cases[] = {
      {{}, "My Test Sound", "My Test Sound"},
      {{N::Home}, "My ", "My Bright Xylo"},
      {{N::End}, " 2", "Bright Xylo 2"},
      {{N::ArrowLeft}, "A ", "A Bright Xylo"},
      {{N::ArrowRight, N::ArrowLeft}, "!", "Bright Xyl!o"},
      {{N::Backspace}, "New", "New"},
      {{N::Delete}, "New", "New"},
  };
  for (const Case& c : cases) {
    Fixture f;
    spit(f.dir / "b.toml", "name = \"Bright Xylo\"\n");
    f.open();
    f.press_row("Bright Xylo");
    f.browser.bar_press(5, f.params, f.gui);
    ASSERT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
    ASSERT_EQ(f.browser.scene().save_name.text, "Bright Xylo");
    for (const N n : c.moves) f.key(n);
    f.type(c.typed);
    EXPECT_EQ(f.browser.scene().save_name.text, c.name) << c.typed;
    f.key(N::Enter);
    EXPECT_TRUE(f.browser.library().find(c.name)) << c.name;
  }
}

TEST(BrowserEditing, InitRestoresDefaultsButNotBendRange) {
  Fixture f;
  f.open();
  f.press_row("Felt Bass");
  f.params.midi_bend_range.set_plain_value(5.0f);
  f.gui.calls.clear();
  f.button(PresetKey::Init);
  EXPECT_EQ(f.status(), "Initial sound restored. SAVE AS keeps your new patch.");
  EXPECT_EQ(f.browser.current(), "");
  EXPECT_FALSE(f.browser.bar().found);
  EXPECT_FLOAT_EQ(f.params.midi_bend_range.unmodulated_value(), 5.0f);
  for (const auto& [key, param] : sound_params(f.params)) {
    if (key != "midi_bend_range") {
      EXPECT_EQ(param.normalized(), param.default_normalized()) << key;
    }
  }
  EXPECT_EQ(f.params.drive_curve.store->saved(), (zt41_plugin::drive::Saved{0, zt41_plugin::drive::BUILT_IN}));
  // Every gesture was a change, whole.
  const auto changed = f.gui.gestures();
  EXPECT_FALSE(changed.empty());
  f.gui.calls.clear();
  f.button(PresetKey::Init);
  EXPECT_TRUE(f.gui.calls.empty());
}

TEST(BrowserEditing, KeysLeftToTheEditor) {
  Fixture f;
  f.open();
  KeyEvent ctrl_a = typed("a");
  ctrl_a.control = true;
  EXPECT_FALSE(f.browser.key(ctrl_a, f.params, f.gui));
  EXPECT_EQ(f.browser.scene().search.text, "");
  KeyEvent release = typed("a");
  release.release = true;
  EXPECT_TRUE(f.browser.key(release, f.params, f.gui));  // used, nothing happens
  EXPECT_EQ(f.browser.scene().search.text, "");
  // With the search field focused, ArrowDown steps.
  f.key(KeyEvent::Named::ArrowDown);
  EXPECT_EQ(f.browser.current(), f.browser.shown().front().sound.name);
  f.browser.show(false, f.params);
  EXPECT_FALSE(f.browser.key(typed("a"), f.params, f.gui));
}

// ---- The preset folder's lock held by another instance ----------------------

// The preset folder's lock (".lock" in it) held by another process, as
// another instance holds it while it changes presets, until `let_go`.
class HeldElsewhere : public zt41_plugin_test::HeldLock {
public:
  explicit HeldElsewhere(const std::filesystem::path& folder) : HeldLock(folder / ".lock") {}
};

// Every file of the folder but the lock, with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != ".lock") out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// The wall time a step of the window thread takes: a step that waits for the
// other instance's lock takes the library's wait (5 s) instead of a moment.
template <class F> double seconds_of(F&& step) {
  const auto t0 = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// Seconds: half the 5 s wait, which a step that waits for the lock takes
// whole; a frame drawn in the sanitizer build on a machine loaded past its
// cores took 1.7 s.
constexpr double A_MOMENT = 2.5;

// The texts of a waiting change fit the two status lines a prompt gives them,
// whole (no "…").
TEST(BrowserLock, WaitingTextsFitTwoStatusLines) {
  for (const std::string_view text : {WAITING, STILL_WAITING, NOT_DONE}) {
    const auto lines = zt41_panel::presets::drawer::wrap(text, 27);
    EXPECT_LE(lines.size(), 2u) << text;
    EXPECT_EQ(zt41_panel::presets::drawer::fitted(text, 27, 2), lines) << text;
  }
}

// A save asked for while another instance holds the folder's lock returns at
// once and waits, frame after frame, with what was typed kept; it is made at
// the first frame after the other lets go.
TEST(BrowserLock, ASaveWaitsFrameByFrameAndIsMadeWhenTheLockIsFree) {
  Fixture f;
  f.open();
  HeldElsewhere other(f.dir.path());
  f.browser.bar_press(5, f.params, f.gui);
  f.type("Name");
  EXPECT_LT(seconds_of([&] { f.key(KeyEvent::Named::Enter); }), A_MOMENT);
  EXPECT_TRUE(f.browser.waiting());
  EXPECT_EQ(f.status(), WAITING);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
  EXPECT_EQ(f.browser.scene().save_name.text, "Name");
  for (int frame = 0; frame < 100; ++frame) {
    f.time.advance(0.015);
    EXPECT_LT(seconds_of([&] { f.browser.tick(f.params); }), A_MOMENT) << frame;
  }
  EXPECT_TRUE(f.browser.waiting());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "Name.toml"));
  EXPECT_EQ(f.status(), WAITING);

  other.let_go();
  f.time.advance(0.015);
  f.browser.tick(f.params);
  EXPECT_FALSE(f.browser.waiting());
  EXPECT_EQ(f.status(), "Saved Name.");
  EXPECT_TRUE(std::filesystem::exists(f.dir / "Name.toml"));
  EXPECT_EQ(f.browser.current(), "Name");
  EXPECT_EQ(f.browser.edit_mode(), EditMode::None);
  EXPECT_TRUE(f.listed("Name"));
}

// A lock held past the wait: the save is refused with the reason and the
// form keeps what was typed; Enter again, once the lock is free, saves.
TEST(BrowserLock, AWaitThatRunsOutRefusesAndKeepsTheForm) {
  Fixture f;
  f.open();
  HeldElsewhere other(f.dir.path());
  f.browser.bar_press(5, f.params, f.gui);
  f.type("Name");
  f.key(KeyEvent::Named::Tab);
  f.type("warm");
  f.key(KeyEvent::Named::Enter);
  f.time.advance(4.9);
  f.browser.tick(f.params);
  EXPECT_TRUE(f.browser.waiting());
  f.time.advance(0.1);
  EXPECT_LT(seconds_of([&] { f.browser.tick(f.params); }), A_MOMENT);
  EXPECT_FALSE(f.browser.waiting());
  EXPECT_EQ(f.status(), NOT_DONE);
  EXPECT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
  EXPECT_EQ(f.browser.scene().save_name.text, "Name");
  EXPECT_EQ(f.browser.scene().save_tags.text, "warm");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "Name.toml"));

  other.let_go();
  f.key(KeyEvent::Named::Enter);
  EXPECT_EQ(f.status(), "Saved Name.");
  EXPECT_EQ(f.browser.library().find("Name")->sound.tags, std::vector<std::string>{"warm"});
}

// Every change of the folder from the drawer and the bar waits the same way:
// nothing of the folder changes while the other holds the lock, and the
// change is made, with its usual report, at the frame after it lets go.
TEST(BrowserLock, EveryChangeWaitsThenIsMade) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> ask;                // with the lock held elsewhere
    std::string told;                                 // the report once made
    std::function<bool(Fixture&)> made;
  };
  const auto favourite_in_file = [](Fixture& f) { return slurp(f.dir / "own.toml").find("favorite = true") != std::string::npos; };
  const Case cases[] = {
      {"rename",
       [](Fixture& f) {
         f.press_row("Own");
         f.button(PresetKey::Rename);
         f.type("2");
         f.key(KeyEvent::Named::Enter);
       },
       "", [](Fixture& f) { return f.browser.current() == "Own2" && f.listed("Own2"); }},
      {"tags",
       [](Fixture& f) {
         f.press_row("Own");
         f.button(PresetKey::Tags);
         f.type("warm");
         f.key(KeyEvent::Named::Enter);
       },
       "", [](Fixture& f) { return f.browser.library().find("Own")->sound.tags == std::vector<std::string>{"warm"}; }},
      {"delete",
       [](Fixture& f) {
         f.press_row("Own");
         f.button(PresetKey::Delete);
         f.button(PresetKey::Delete);
       },
       "Deleted Own.", [](Fixture& f) { return !f.listed("Own"); }},
      {"row star",
       [](Fixture& f) { f.browser.drawer_press(DrawerTarget::row_mark(f.row_of("Own")), 0, f.params, f.gui); },
       "", favourite_in_file},
      {"bar star",
       [](Fixture& f) {
         f.press_row("Own");
         f.browser.bar_press(1, f.params, f.gui);
       },
       "", favourite_in_file},
      {"revert",
       [](Fixture& f) {
         f.press_row("felt bass");
         f.button(PresetKey::Revert);
       },
       "Felt Bass is the factory's again.", [](Fixture& f) { return f.listed("Felt Bass"); }},
      {"restore", [](Fixture& f) { f.button(PresetKey::Restore); }, "Restored Tight Hat.",
       [](Fixture& f) { return f.listed("Tight Hat"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    spit(f.dir / "own.toml", "name = \"Own\"\n");
    spit(f.dir / "felt.toml", "name = \"felt bass\"\nreplaces = \"Felt Bass\"\n");
    spit(f.dir / "factory.toml", "format = 1\n[presets.\"Tight Hat\"]\nhidden = true\n");
    f.open();
    const auto before = files_of(f.dir.path());
    HeldElsewhere other(f.dir.path());
    EXPECT_LT(seconds_of([&] { c.ask(f); }), A_MOMENT);
    EXPECT_TRUE(f.browser.waiting());
    EXPECT_EQ(f.status(), WAITING);
    f.time.advance(1.0);
    f.browser.tick(f.params);
    EXPECT_EQ(files_of(f.dir.path()), before);

    other.let_go();
    f.time.advance(0.015);
    f.browser.tick(f.params);
    EXPECT_FALSE(f.browser.waiting());
    EXPECT_EQ(f.status(), c.told);
    EXPECT_TRUE(c.made(f));
  }
}

// What the user does while a save waits stays: text typed on in the form
// stays there, a second change is refused (the first is still made), and
// another preset chosen meanwhile stays current.
TEST(BrowserLock, WhatTheUserDoesMeanwhileIsKept) {
  Fixture f;
  f.open();
  {
    HeldElsewhere other(f.dir.path());
    f.browser.bar_press(5, f.params, f.gui);
    f.type("Name");
    f.key(KeyEvent::Named::Enter);
    ASSERT_TRUE(f.browser.waiting());
    f.type("2");  // typing on in the name field
    f.browser.drawer_press(DrawerTarget::row_mark(f.row_of("Felt Bass")), 0, f.params, f.gui);
    EXPECT_EQ(f.status(), STILL_WAITING);
    f.key(KeyEvent::Named::Enter);  // the form's new text
    EXPECT_EQ(f.status(), STILL_WAITING);
    other.let_go();
    f.time.advance(0.015);
    f.browser.tick(f.params);
    EXPECT_EQ(f.status(), "Saved Name.");
    EXPECT_TRUE(f.browser.library().find("Name"));
    EXPECT_FALSE(f.browser.library().find("Name2"));
    EXPECT_FALSE(f.browser.library().find("Felt Bass")->favorite);
    EXPECT_EQ(f.browser.current(), "Name");
    EXPECT_EQ(f.browser.edit_mode(), EditMode::SaveAs);
    EXPECT_EQ(f.browser.scene().save_name.text, "Name2");
  }
  HeldElsewhere other(f.dir.path());
  f.key(KeyEvent::Named::Enter);
  ASSERT_TRUE(f.browser.waiting());
  f.press_row("Felt Bass");
  EXPECT_EQ(f.browser.current(), "Felt Bass");
  f.time.advance(0.015);
  f.browser.tick(f.params);
  EXPECT_EQ(f.status(), WAITING);  // told again once choosing emptied the status
  other.let_go();
  f.time.advance(0.015);
  f.browser.tick(f.params);
  EXPECT_EQ(f.status(), "Saved Name2.");
  EXPECT_TRUE(f.browser.library().find("Name2"));
  EXPECT_EQ(f.browser.current(), "Felt Bass");
}

// A preset browser on a folder of its own and a fake clock.
struct BrowserOnFolder {
  TempDir dir;
  Zt41Params params;
  RecordingGui gui;
  FakeClock time;
  std::unique_ptr<Browser> browser =
      std::make_unique<Browser>(zt41_plugin::library::Library(dir.path()), params.preset, time.clock());
};

// SAVE AS, "Name" typed and Enter: the user's save of a preset named "Name".
void save_as_name(Browser& browser, Zt41Params& params, RecordingGui& gui) {
  browser.bar_press(5, params, gui);
  browser.key(typed("Name"), params, gui);
  browser.key(named(KeyEvent::Named::Enter), params, gui);
}

// A change still waiting when the editor closes is handed over as files-only
// work (the browser is gone before it is made) and made once the other lets
// go, within 5 s of the user's Enter; held past that it is given up, and
// nothing is written later. A browser dropped with a change waiting that
// nobody took makes it before it goes.
TEST(BrowserLock, AChangeWaitingAtTheCloseIsMadeOnceTheLockFrees) {
  using zt41_plugin::library::Later;
  struct Case {
    const char* what;
    double asked_before_close;            // seconds from Enter to the close (fake clock)
    std::optional<double> let_go_after;   // seconds from the close (wall clock); none: held throughout
    bool handed_over;                     // `leave` (the editor's close), else the browser dropped
    bool made;
  };
  const Case cases[] = {
      {"let go 0.3 s after the close", 0.3, 0.3, true, true},
      {"held until the bound, 5 s from Enter", 4.7, std::nullopt, true, false},
      {"the browser dropped with it waiting", 0.3, 0.3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserOnFolder fixture;
    auto& [dir, params, gui, time, browser] = fixture;
    browser->show(true, params);
    HeldElsewhere other(dir.path());
    save_as_name(*browser, params, gui);
    ASSERT_TRUE(browser->waiting());
    time.advance(c.asked_before_close);

    Later later;
    std::vector<Later::Id> left;
    const auto closed = std::chrono::steady_clock::now();
    if (c.handed_over) {
      auto work = browser->leave();
      ASSERT_TRUE(work);
      EXPECT_FALSE(browser->waiting());
      left.push_back(later.add(std::move(*work)));
      browser.reset();
      EXPECT_FALSE(std::filesystem::exists(dir / "Name.toml"));
    }
    std::thread letting;
    if (c.let_go_after)
      letting = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(*c.let_go_after));
        other.let_go();
      });
    const double took = seconds_of([&] {
      if (c.handed_over) later.finish(left);
      else browser.reset();
    });
    if (letting.joinable()) letting.join();
    EXPECT_EQ(std::filesystem::exists(dir / "Name.toml"), c.made);
    if (c.made) {
      EXPECT_GE(took, *c.let_go_after - 0.05) << "made before the other let go";
      EXPECT_LT(took, *c.let_go_after + A_MOMENT) << "made long after the lock freed";
    } else {
      const double since_close = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
      EXPECT_GE(since_close, 5.0 - c.asked_before_close) << "given up before its bound";
      EXPECT_LT(since_close, 5.0 - c.asked_before_close + A_MOMENT) << "waited past its bound";
      other.let_go();
      EXPECT_TRUE(later.empty());
      EXPECT_FALSE(std::filesystem::exists(dir / "Name.toml")) << "made after it was given up";
    }
  }
}

// A change past its bound given up by the closing editor's window thread
// while the module's end waits for it: the reason is in the log when the
// end returns (the host may exit at once, taking the window thread with it).
TEST(BrowserLock, WhyAChangeWasNotMadeIsLoggedBeforeTheEndReturns) {
  using zt41_plugin::library::Later;
  constexpr int ROUNDS = 200;
  // Standard error into a file read as the end returns.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::fflush(stderr);
  ASSERT_GE(::dup2(::fileno(file), 2), 0);
  const auto logged = [&] {
    std::string text(1 << 16, '\0');
    const ssize_t n = ::pread(::fileno(file), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  };
  int missing = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string what = "test: change " + std::to_string(i);
    Later later;
    std::atomic<bool> trying = false;
    Later::Work work;
    work.what = what;
    work.until = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    work.attempt = [&]() -> std::optional<std::string> {
      trying = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return "held by another process";
    };
    const Later::Id id = later.add(std::move(work));
    std::thread window([&] { later.finish({id}); });
    while (!trying) std::this_thread::yield();
    later.end();
    if (logged().find(what + " was not made: held by another process") == std::string::npos) ++missing;
    window.join();
  }
  ::dup2(saved, 2);
  ::close(saved);
  const std::string all = logged();
  std::fclose(file);
  EXPECT_EQ(missing, 0) << "of " << ROUNDS << " ends, these returned before the reason was logged";
  for (int i = 0; i < ROUNDS; ++i)
    EXPECT_NE(all.find("test: change " + std::to_string(i) + " was not made"), std::string::npos) << i;
}

// A piece handed over under its owner's claim is tried no later than the
// claim's bound, whatever bound the hand-over names: a window thread that
// comes to it late after the close begins no fresh wait, neither for its own
// finish nor for the module's end.
TEST(BrowserLock, AHandOverKeepsTheBoundItsClaimHad) {
  using zt41_plugin::library::Later;
  for (const bool by_end : {false, true}) {
    SCOPED_TRACE(by_end ? "the module's end" : "the window thread's finish");
    Later later;
    const auto claimed = std::chrono::steady_clock::now();
    Later::Work work;
    work.what = "test: a change";
    work.ticket = later.expect(work.what, claimed + std::chrono::milliseconds(300));
    work.until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    work.attempt = []() -> std::optional<std::string> { return "held by another process"; };
    const Later::Id id = later.add(std::move(work));
    ASSERT_NE(id, 0u);
    testing::internal::CaptureStderr();
    if (by_end) later.end();
    else later.finish({id});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - claimed).count();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(took, 0.3) << "given up before the claim's bound";
    EXPECT_LT(took, 0.3 + A_MOMENT) << "the hand-over's own bound was kept";
    EXPECT_NE(log.find("test: a change was not made: held by another process"), std::string::npos) << log;
    EXPECT_TRUE(later.empty());
  }
}

// One face of the module as a host starts and ends it.
struct Face {
  void (*start)();
  void (*end)();
};
using ClapEntry = hostwire::wrapper::clap::Entry<zt41_plugin::Zt41>;
using Vst3Exports = hostwire::wrapper::vst3::Exports<zt41_plugin::Zt41>;
const Face CLAP{[] { EXPECT_TRUE(ClapEntry::init("/zt41.clap")); }, [] { ClapEntry::deinit(); }};
const Face VST3{[] { EXPECT_TRUE(Vst3Exports::module_entry(nullptr)); },
                [] { EXPECT_TRUE(Vst3Exports::module_exit()); }};

// The host ends the module (the CLAP entry's deinit, VST3 ModuleExit, each
// ending the host's one start) right after the editor's close with a save
// waiting for the lock: the end makes it once the other lets go, within 5 s
// of the user's Enter, whether the closing editor has handed it over already
// (its window thread trying it meanwhile, so the two race for it) or hands it
// over only during the end; held past that, the end returns at the bound
// with the reason in the log, and nothing is written later.
TEST(BrowserLock, TheModulesEndMakesAWaitingChangeOrLogsWhyNot) {
  using zt41_plugin::library::Later;
  struct Case {
    const char* what;
    Face face;
    bool handed_over;                    // else the editor hands it over 0.3 s into the end
    double asked_before_end;             // seconds from Enter to the end (fake clock)
    std::optional<double> let_go_after;  // seconds from the end's start; none: held throughout
  };
  const Case cases[] = {
      {"CLAP deinit, handed over, let go 0.5 s into the end", CLAP, true, 0.3, 0.5},
      {"VST3 ModuleExit, handed over during the end, let go 0.5 s into it", VST3, false, 0.3, 0.5},
      {"CLAP deinit, handed over, held past its bound", CLAP, true, 4.7, std::nullopt},
      {"VST3 ModuleExit, handed over during the end, held past its bound", VST3, false, 4.7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserOnFolder fixture;
    auto& [dir, params, gui, time, browser] = fixture;
    browser->show(true, params);
    HeldElsewhere other(dir.path());
    save_as_name(*browser, params, gui);
    ASSERT_TRUE(browser->waiting());
    time.advance(c.asked_before_end);
    c.face.start();

    // The closing editor's window thread: it hands the change over (at
    // once, or 0.3 s into the end) and tries it until it is gone.
    Later& later = Later::process();
    std::optional<Later::Id> handed;
    // The bound runs from here: the browser's clock stands still, so what
    // is left of it is counted from the hand-over.
    std::chrono::steady_clock::time_point handed_at;
    const auto hand_over = [&] {
      handed_at = std::chrono::steady_clock::now();
      auto work = browser->leave();
      ASSERT_TRUE(work);
      handed = later.add(std::move(*work));
      browser.reset();
    };
    if (c.handed_over) hand_over();
    const auto started = std::chrono::steady_clock::now();
    std::thread window([&] {
      if (!c.handed_over) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hand_over();
      }
      if (handed) later.finish({*handed});
    });
    std::thread letting;
    if (c.let_go_after)
      letting = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(*c.let_go_after));
        other.let_go();
      });
    testing::internal::CaptureStderr();
    c.face.end();
    const auto returned = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(returned - started).count();
    const bool made = std::filesystem::exists(dir / "Name.toml");
    if (letting.joinable()) letting.join();
    window.join();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(handed) << "the editor never handed the change over";
    EXPECT_TRUE(later.empty());
    if (c.let_go_after) {
      EXPECT_TRUE(made) << "the end returned before the waiting save was made\n" << log;
      EXPECT_GE(took, *c.let_go_after - 0.05) << "the end returned before the other let go";
      EXPECT_LT(took, *c.let_go_after + A_MOMENT) << "the end went on long after the lock freed";
      // Made once, by one of the two.
      EXPECT_EQ(files_of(dir.path()).size(), 1u);
      EXPECT_EQ(log.find("failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("not made"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(made) << "saved while the other held the lock";
      const double left = 5.0 - c.asked_before_end;
      EXPECT_GE(std::chrono::duration<double>(returned - handed_at).count(), left - 0.05)
          << "given up before its bound";
      EXPECT_LT(took, left + (c.handed_over ? 0.0 : 0.3) + A_MOMENT) << "waited past its bound";
      EXPECT_NE(log.find("zt41_plugin::presets: a preset change was not made: " + (dir / ".lock").string() + ": "),
                std::string::npos)
          << log;
      other.let_go();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(std::filesystem::exists(dir / "Name.toml")) << "made after it was given up";
    }
  }
}

// A host that starts the module twice (through one face, or once through
// each) and ends one start while an editor's save waits for the lock: that
// end is not the module's end, so it returns at once, logs nothing and
// leaves the change waiting, whether the editor still holds it or has handed
// it over. Once the other lets go, the change handed over is taken and made
// by the last end.
TEST(BrowserLock, OnlyTheLastOfRepeatedStartsEndsTheModule) {
  using zt41_plugin::library::Later;
  struct Case {
    const char* what;
    Face starts[2];    // in order
    Face inner;        // the end of one of them, while the change waits
    Face last;         // the end of the other, once the lock is free
    bool handed_over;  // before the inner end; else the editor still holds it then
  };
  const Case cases[] = {
      {"CLAP init twice, the editor open at the first deinit", {CLAP, CLAP}, CLAP, CLAP, false},
      {"CLAP init twice, handed over before the first deinit", {CLAP, CLAP}, CLAP, CLAP, true},
      {"ModuleEntry twice, the editor open at the first ModuleExit", {VST3, VST3}, VST3, VST3, false},
      {"ModuleEntry twice, handed over before the first ModuleExit", {VST3, VST3}, VST3, VST3, true},
      {"CLAP init and ModuleEntry, the editor open at ModuleExit, deinit last", {CLAP, VST3}, VST3, CLAP, false},
      {"ModuleEntry and CLAP init, handed over before deinit, ModuleExit last", {VST3, CLAP}, CLAP, VST3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserOnFolder fixture;
    auto& [dir, params, gui, time, browser] = fixture;
    HeldElsewhere other(dir.path());
    // No assertion stops a case between the starts and the last end: the
    // module's count stays paired for the cases and tests after it.
    for (const Face& f : c.starts) f.start();
    browser->show(true, params);
    save_as_name(*browser, params, gui);
    EXPECT_TRUE(browser->waiting());
    time.advance(0.3);

    Later& later = Later::process();
    std::optional<Later::Id> handed;
    const auto hand_over = [&] {
      if (auto work = browser->leave()) handed = later.add(std::move(*work));
      browser.reset();
    };
    if (c.handed_over) hand_over();
    testing::internal::CaptureStderr();
    const double took = seconds_of(c.inner.end);
    const std::string inner_log = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, A_MOMENT) << "an end with a start still open waited for the change";
    EXPECT_EQ(inner_log, "") << "an end with a start still open logged";
    EXPECT_FALSE(later.empty()) << "an end with a start still open gave the change up";
    EXPECT_FALSE(std::filesystem::exists(dir / "Name.toml")) << "saved while the other held the lock";

    other.let_go();
    if (!c.handed_over) hand_over();
    EXPECT_TRUE(handed && *handed != 0) << "the change handed over after the inner end was dropped";
    testing::internal::CaptureStderr();
    c.last.end();
    const std::string last_log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::exists(dir / "Name.toml")) << "the last end did not make the change\n" << last_log;
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(last_log.find("not made"), std::string::npos) << last_log;
  }
}

// The open editor: SAVE on the bar, a name and Enter with the lock held
// elsewhere, then frames: every frame is drawn at once and shows the wait in
// the drawer; the frame after the other lets go saves.
TEST(BrowserLock, TheEditorKeepsDrawingWhileASaveWaits) {
  using namespace zt41_plugin::editor;
  TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  auto gui = std::make_shared<RecordingGui>();
  auto params = std::make_shared<Zt41Params>();
  params->editor_panel->store(true);
  Editing e(zt41_test::offline_editor_setup(dir.path(), gui, params, std::make_shared<Meters>(),
                                            std::make_shared<zt41_plugin::local_notes::LocalNotes>(), 1036,
                                            [&] { return now; }));
  e.draw();
  HeldElsewhere other(dir / "presets");
  e.strip_press(zt41_panel::strip::StripTarget::bar_(zt41_panel::strip::BarTarget::Save));
  ASSERT_EQ(e.browser.edit_mode(), EditMode::SaveAs);
  const auto key = [&](xshell::KeyEvent k) {
    EXPECT_LT(seconds_of([&] { key_input(e, k); }), A_MOMENT);
  };
  xshell::KeyEvent text;
  text.key.text = "Name";
  key(text);
  xshell::KeyEvent enter;
  enter.key.named = xshell::NamedKey::Enter;
  key(enter);
  // Under ThreadSanitizer a frame that repaints the drawer is itself seconds
  // of work on a loaded machine (2.4-7.4 s seen beside 40-55 busy threads on
  // 8 cores), as long as the lock's wait: the frame times cannot tell the two
  // apart there and are printed, not judged (every other build judges them).
#if defined(__SANITIZE_THREAD__)
  constexpr bool frames_judged = false;
#else
  constexpr bool frames_judged = true;
#endif
  int drawn = 0;
  double slowest = 0;
  for (int frame = 0; frame < 20; ++frame) {
    now += std::chrono::milliseconds(15);
    const double seconds = seconds_of([&] { drawn += e.draw() ? 1 : 0; });
    slowest = std::max(slowest, seconds);
    if (frames_judged) {
      EXPECT_LT(seconds, A_MOMENT) << frame;
    }
  }
  if (!frames_judged)
    std::printf("the frames' times are not judged under ThreadSanitizer (the slowest took %.2f s)\n", slowest);
  EXPECT_GT(drawn, 0) << "the frames drew";
  EXPECT_EQ(e.browser.scene().message, WAITING);
  const auto shown = zt41_panel::presets::drawer::status_screen(e.browser.scene());
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& i) { return i.text == "changing presets."; }));
  EXPECT_FALSE(std::filesystem::exists(dir / "presets" / "Name.toml"));

  other.let_go();
  now += std::chrono::milliseconds(15);
  e.draw();
  EXPECT_EQ(e.browser.scene().message, "Saved Name.");
  EXPECT_TRUE(std::filesystem::exists(dir / "presets" / "Name.toml"));
}

} // namespace
