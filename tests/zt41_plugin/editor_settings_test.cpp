// The editor's settings copy and what it writes back, and what waits for a
// file lock that another process holds: never waited for, written once the
// lock frees, and finished by the window's thread after a close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/editor_setup.hpp"
#include "held_lock.hpp"
#include "temp_dir.hpp"
#include "zt41_plugin/editor/keys.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/settings_actions.hpp"

namespace {

using namespace zt41_plugin::editor;
namespace st = zt41_plugin::settings;

TEST(EditorSettings, KeptValuesUpdateTheCopyAndTheFile) {
  zt41_plugin_test::TempDir dir;
  const std::optional<std::filesystem::path> path = dir / "settings.toml";
  st::Settings copy;
  struct Case {
    std::uint8_t key;
    std::uint32_t value;
  };
  for (const auto& c : {Case{6, 90}, Case{1, 0}, Case{0, 2}, Case{2, 0}, Case{3, 1}, Case{4, 3}, Case{5, 1}}) {
    const auto change = keep_in(copy, c.key, c.value);
    ASSERT_TRUE(change) << int(c.key);
    write_setting(path, *change);
  }
  st::Settings want;
  want.keyboard_root = 84;
  want.ultra_note_read = true;  // whatever the value
  want.ultra_shutter = false;   // the low bit of 2
  want.skin = st::Skin::Classic;
  want.lettering = st::Lettering::Large;
  want.frequency_dials = st::FrequencyDials::Hardware;
  want.keyboard_view = st::KeyboardView::Keyboard;
  EXPECT_EQ(copy, want);
  EXPECT_EQ(st::Settings::read(*path), want);

  EXPECT_FALSE(keep_in(copy, 7, 60)) << "the typing root is never written";
  EXPECT_EQ(copy, want);
}

TEST(EditorSettings, WithoutAFileOrWithAFailingOneTheCopyStillChanges) {
  st::Settings copy;
  write_setting(std::nullopt, *keep_in(copy, 6, 50));
  EXPECT_EQ(copy.keyboard_root, 50);
  zt41_plugin_test::TempDir dir;
  // A folder where the file should be: the write fails with its reason.
  std::filesystem::create_directory(dir / "settings.toml");
  const auto failed = write_setting(dir / "settings.toml", *keep_in(copy, 6, 60));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind((dir / "settings.toml").string() + ": ", 0), 0u) << failed.error();
  EXPECT_EQ(copy.keyboard_root, 60);
}

// A host that accepts everything and records nothing.
class QuietGui final : public hostwire::context::gui::GuiContext {
public:
  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override { return true; }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(hostwire::params::internals::ParamPtr) override {}
  void raw_set_parameter_normalized(hostwire::params::internals::ParamPtr p, float v) override {
    p.set_normalized_value(v);
  }
  void raw_end_set_parameter(hostwire::params::internals::ParamPtr) override {}
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}
};

// A settings file the editor cannot read or write is told on the drawer's
// status line, once, instead of every change being lost without a word.
TEST(EditorSettings, AnUnreadableOrUnwritableFileIsToldOnce) {
  zt41_plugin_test::TempDir dir;
  const auto path = dir / "settings.toml";
  zt41_plugin_test::spit(path, "skin = = \"classic\"\n");
  auto setup = zt41_test::offline_editor_setup(
      dir.path(), std::make_shared<QuietGui>(), std::make_shared<zt41_plugin::params::Zt41Params>(),
      std::make_shared<Meters>(), std::make_shared<zt41_plugin::local_notes::LocalNotes>(), 860,
      [] { return std::chrono::steady_clock::time_point{}; });
  Editing e(std::move(setup));
  const std::string& message = e.browser.scene().message;
  EXPECT_TRUE(message.starts_with("Settings not read, defaults in use: " + path.string() + ": ")) << message;
  EXPECT_EQ(e.settings, st::Settings{});

  // The damaged file is never overwritten, so each change fails the same way:
  // told once, not on every change.
  e.keep_settings(setting::SKIN, 0);
  EXPECT_TRUE(message.starts_with("Settings not kept: " + path.string() + ": ")) << message;
  e.browser.scene().message.clear();
  e.keep_settings(setting::LETTERING, 1);
  EXPECT_EQ(message, "");
  EXPECT_EQ(e.settings.lettering, st::Lettering::Large) << "the open editor still follows";

  // After a write that works, the next failure is told again.
  std::filesystem::remove(path);
  e.keep_settings(setting::SKIN, 0);
  EXPECT_EQ(message, "");
  EXPECT_EQ(st::Settings::read(path).skin, st::Skin::Classic);
  zt41_plugin_test::spit(path, "\xd2\x97");
  e.keep_settings(setting::SKIN, 1);
  EXPECT_TRUE(message.starts_with("Settings not kept: " + path.string() + ": ")) << message;
}

// ---- A lock held by another process ----------------------------------------------

// The wall time a step takes: one that waits for the other's lock takes
// seconds instead of a moment.
double seconds_of(const std::function<void()>& step) {
  const auto t0 = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// Seconds: half the 5 s wait, which a step that waits for the lock takes
// whole; a frame drawn in the sanitizer build on a machine loaded past its
// cores took 1.7 s.
constexpr double A_MOMENT = 2.5;

Editing offline_editing(const std::filesystem::path& dir) {
  return Editing(zt41_test::offline_editor_setup(
      dir, std::make_shared<QuietGui>(), std::make_shared<zt41_plugin::params::Zt41Params>(),
      std::make_shared<Meters>(), std::make_shared<zt41_plugin::local_notes::LocalNotes>(), 860,
      [] { return std::chrono::steady_clock::now(); }));
}

// Settings chosen while another process holds the settings file's lock take
// effect in the editor at once and are written, in the order chosen, at the
// first frame after the other lets go. Nothing is told: nothing failed.
TEST(EditorSettings, SettingsChosenWhileTheLockIsHeldAreWrittenOnceItFrees) {
  zt41_plugin_test::TempDir dir;
  const auto path = dir / "settings.toml";
  Editing e = offline_editing(dir.path());
  zt41_plugin_test::HeldLock other(dir / "settings.toml.lock");
  EXPECT_LT(seconds_of([&] {
              e.keep_settings(setting::SKIN, 0);
              e.keep_settings(setting::LETTERING, 1);
              e.keep_settings(setting::SKIN, 1);
            }),
            A_MOMENT);
  EXPECT_EQ(e.settings.skin, st::Skin::Realistic);
  EXPECT_EQ(e.settings.lettering, st::Lettering::Large);
  for (int frame = 0; frame < 10; ++frame) EXPECT_LT(seconds_of([&] { retry_settings(e); }), A_MOMENT);
  EXPECT_FALSE(std::filesystem::exists(path));

  other.let_go();
  retry_settings(e);
  const std::string text = zt41_plugin_test::slurp(path);
  EXPECT_NE(text.find("skin = \"realistic\""), std::string::npos) << text;  // the last chosen
  EXPECT_NE(text.find("lettering = \"large\""), std::string::npos) << text;
  EXPECT_FALSE(e.settings_writes.waiting());
  EXPECT_EQ(e.browser.scene().message, "");
}

// The shell's window without a display, keeping the work it is given for
// after the close: the window's thread runs it once the handler is gone.
class ClosingWindow final : public xshell::Window {
public:
  std::vector<std::function<void()>> left;
  std::atomic<bool> asked_to_close = false;  // the owner's close
  bool closing() const noexcept override { return asked_to_close; }
  xcb_connection_t* connection() const noexcept override { return nullptr; }
  xcb_window_t id() const noexcept override { return 0; }
  double scale() const noexcept override { return 1; }
  void resize(double, double) override {}
  void set_cursor(std::string_view) override {}
  void after_close(std::function<void()> work) override { left.push_back(std::move(work)); }
};

// What waits for a lock as the window closes (a preset save, a setting) is
// neither waited for by the close nor dropped: it is left to the window
// thread's work after the close, which runs once the handler with all its
// pictures is gone. Let go then, both are made at once; held past their
// bounds (5 s from the Enter and from the close), neither is made, and the
// wait is the after-close work's, not the close's.
TEST(EditorSettings, WhatWaitsForALockAtTheCloseIsMadeAfterIt) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "the locks let go after the close" : "held past the bounds");
    zt41_plugin_test::TempDir dir;
    ClosingWindow window;
    auto params = std::make_shared<zt41_plugin::params::Zt41Params>();
    params->editor_panel->store(true);
    auto handler = std::make_unique<PanelWindow>(
        window,
        zt41_test::offline_editor_setup(dir.path(), std::make_shared<QuietGui>(), params, std::make_shared<Meters>(),
                                        std::make_shared<zt41_plugin::local_notes::LocalNotes>(), 1036,
                                        [] { return std::chrono::steady_clock::now(); }),
        std::make_shared<HostKeys>());
    Editing& e = handler->editing;
    e.draw();
    zt41_plugin_test::HeldLock settings_lock(dir / "settings.toml.lock");
    zt41_plugin_test::HeldLock presets_lock(dir / "presets" / ".lock");
    e.keep_settings(setting::KEYBOARD_ROOT, 60);
    e.strip_press(zt41_panel::strip::StripTarget::bar_(zt41_panel::strip::BarTarget::Save));
    xshell::KeyEvent text;
    text.key.text = "Name";
    key_input(e, text);
    xshell::KeyEvent enter;
    enter.key.named = xshell::NamedKey::Enter;
    key_input(e, enter);
    ASSERT_TRUE(e.browser.waiting());
    ASSERT_TRUE(e.settings_writes.waiting());

    const auto closed = std::chrono::steady_clock::now();
    const double closing = seconds_of([&] { handler.reset(); });
    EXPECT_FALSE(std::filesystem::exists(dir / "presets" / "Name.toml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml"));
    if (freed) {
      settings_lock.let_go();
      presets_lock.let_go();
    }
    const double took = seconds_of([&] {
      for (auto& work : window.left) work();
    });
    EXPECT_EQ(std::filesystem::exists(dir / "presets" / "Name.toml"), freed) << "the close took " << closing << " s";
    EXPECT_EQ(st::Settings::read(dir / "settings.toml").keyboard_root, freed ? 60 : 41);
    if (freed) {
      EXPECT_LT(took, A_MOMENT) << "made long after the locks freed";
    } else {
      const double since_close = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
      EXPECT_GE(since_close, 5.0) << "given up before its bound";
      EXPECT_LT(since_close, 5.0 + closing + A_MOMENT) << "waited past its bound";
      EXPECT_GE(took, 5.0 - closing - 0.05) << "the close waited for the lock (" << closing << " s)";
      settings_lock.let_go();
      presets_lock.let_go();
      EXPECT_FALSE(std::filesystem::exists(dir / "presets" / "Name.toml"));
    }
  }
}

// The module's end starting right after editors closed with settings changes
// waiting for a lock held throughout: their window threads, which the close
// does not wait for, hand the changes over (as `finish_after_close` does)
// only seconds into the end, or after it; one editor is still open (a host
// exiting without closing it), its frames renewing its claim. The end holds
// the host no longer than 5 s from its start, never a fresh 5 s from a late
// hand-over, and each change is in the log as not made when it returns;
// none is written later.
TEST(EditorSettings, TheModulesEndHoldsTheHostNoLongerThanTheBoundOfASettingHandedOverLate) {
  using zt41_plugin::library::Later;
  struct Case {
    const char* what;
    std::optional<double> hand_over_after;  // seconds from the end's start; none: open throughout
  };
  const Case cases[] = {
      {"handed over 1.0 s into the end", 1.0},
      {"handed over 4.5 s into the end", 4.5},
      {"handed over 4.9 s into the end", 4.9},
      {"handed over after the end", 5.5},
      {"open throughout", std::nullopt},
  };
  struct Editor {
    zt41_plugin_test::TempDir dir;
    std::unique_ptr<zt41_plugin_test::HeldLock> other;
    SettingsWrites writes;
  };
  std::vector<std::unique_ptr<Editor>> editors;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& ed = *editors.emplace_back(std::make_unique<Editor>());
    ed.other = std::make_unique<zt41_plugin_test::HeldLock>(ed.dir / "settings.toml.lock");
  }
  // The changes, each claimed for 5 s from now, just before the end.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto kept = editors[i]->writes.keep(editors[i]->dir / "settings.toml", st::KeyboardRoot{60});
    ASSERT_TRUE(kept && !*kept) << cases[i].what;
  }

  Later& later = Later::process();
  std::atomic<bool> ended = false;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> windows;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    windows.emplace_back([&, i] {
      SettingsWrites& writes = editors[i]->writes;
      if (!cases[i].hand_over_after) {
        for (; !ended; std::this_thread::sleep_for(std::chrono::milliseconds(15)))
          writes.still_open(std::chrono::steady_clock::now());
        return;
      }
      std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(*cases[i].hand_over_after)));
      if (auto work = writes.leave())
        if (const auto id = later.add(std::move(*work))) later.finish({id});
    });
  testing::internal::CaptureStderr();
  later.end();
  const auto returned = std::chrono::steady_clock::now();
  // What the log holds as the end returns: the host may exit right then.
  const std::string log = testing::internal::GetCapturedStderr();
  ended = true;
  for (auto& w : windows) w.join();
  const double took = std::chrono::duration<double>(returned - started).count();
  const double bound = std::chrono::duration<double>(zt41_plugin::library::END_WAIT).count();
  EXPECT_GE(took, bound - 0.05) << "the end gave the open editor's change up before 5 s";
  // Slack for a loaded machine and the sanitizers; a fresh 5 s from the
  // first hand-over alone would end 1 s past the bound.
  EXPECT_LT(took, bound + 0.5) << "the end held the host past 5 s";
  EXPECT_TRUE(later.empty());
  // Each change once: with the reason the lock gave when the end tried it,
  // or as still held by its editor when the bound came first.
  const std::string line = "zt41_plugin::editor: a settings change was not made: ";
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, std::size(cases)) << "not in the log when the end returned:\n" << log;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].hand_over_after && *cases[i].hand_over_after < 4.8) {
      EXPECT_NE(log.find(line + (editors[i]->dir / "settings.toml.lock").string()), std::string::npos) << log;
    }
    editors[i]->other->let_go();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FALSE(std::filesystem::exists(editors[i]->dir / "settings.toml")) << cases[i].what << ": written after it was given up";
}

// A setting changed while the lock is held, the editor left open longer than
// 5 s, then closed, and the module's end starting at once, before the busy
// window thread hands the change over (0.5 s into the end): the change waits
// 5 s from the close, not from when it was made, so the end waits for it and
// writes it once the other lets go (1 s into the end).
TEST(EditorSettings, ASettingWaitsForTheModulesEnd5SecondsFromTheCloseNotFromTheChange) {
  using zt41_plugin::library::Later;
  zt41_plugin_test::TempDir dir;
  ClosingWindow window;
  auto handler = std::make_unique<PanelWindow>(
      window,
      zt41_test::offline_editor_setup(dir.path(), std::make_shared<QuietGui>(),
                                      std::make_shared<zt41_plugin::params::Zt41Params>(), std::make_shared<Meters>(),
                                      std::make_shared<zt41_plugin::local_notes::LocalNotes>(), 860,
                                      [] { return std::chrono::steady_clock::now(); }),
      std::make_shared<HostKeys>());
  Editing& e = handler->editing;
  zt41_plugin_test::HeldLock other(dir / "settings.toml.lock");
  e.keep_settings(setting::KEYBOARD_ROOT, 60);
  ASSERT_TRUE(e.settings_writes.waiting());
  // The open editor's frames, past the change's first 5 s.
  const auto changed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(5200)) {
    retry_settings(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(e.settings_writes.waiting());

  window.asked_to_close = true;
  const auto started = std::chrono::steady_clock::now();
  std::thread window_thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    handler.reset();
    for (auto& work : window.left) work();
  });
  std::thread letting([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    other.let_go();
  });
  testing::internal::CaptureStderr();
  Later::process().end();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int root = st::Settings::read(dir / "settings.toml").keyboard_root;
  const std::string log = testing::internal::GetCapturedStderr();
  letting.join();
  window_thread.join();
  EXPECT_EQ(root, 60) << "the end returned without the setting\n" << log;
  EXPECT_GE(took, 1.0 - 0.05) << "the end returned before the other let go";
  EXPECT_LT(took, 1.0 + A_MOMENT) << "the end went on long after the lock freed";
  EXPECT_EQ(log.find("not made"), std::string::npos) << log;
}

} // namespace
