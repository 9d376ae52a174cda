// The editor's settings copy and what it writes back.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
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
  // A folder where the file should be: the write fails silently.
  std::filesystem::create_directory(dir / "settings.toml");
  write_setting(dir / "settings.toml", *keep_in(copy, 6, 60));
  EXPECT_EQ(copy.keyboard_root, 60);
}

} // namespace
