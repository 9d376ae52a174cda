// The editor's settings copy and what it writes back.
#include <gtest/gtest.h>

#include "../support/editor_setup.hpp"
#include "temp_dir.hpp"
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

} // namespace
