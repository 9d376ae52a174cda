// The editor's note player: counted notes, the pointer glissando, and the
// generation it shares with the audio thread.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "zt41_plugin/editor/playing.hpp"

namespace {

using zt41_plugin::editor::Playing;

// A host's context that takes every slot at once and hears nothing.
class Quiet final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;
  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override { return true; }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr) override {}
  void raw_set_parameter_normalized(ParamPtr, float) override {}
  void raw_end_set_parameter(ParamPtr) override {}
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}
};
using zt41_plugin::local_notes::LocalNotes;
namespace ln = zt41_plugin::local_notes;

struct Word {
  int note;
  bool on;
  std::uint64_t stamp;
  bool operator==(const Word&) const = default;
};

// What the audio thread would pop.
std::vector<Word> drain(LocalNotes& notes) {
  std::vector<Word> out;
  while (const auto w = notes.queue.try_pop()) {
    EXPECT_NE(*w & 0x100, 0u) << "bit 8 is always set";
    out.push_back({ln::word_note(*w), ln::word_on(*w), ln::word_stamp(*w)});
  }
  return out;
}

TEST(EditorPlaying, DraggingAcrossThreeKeysPlaysSingleNotesInOrder) {
  auto notes = std::make_shared<LocalNotes>();
  notes->generation.store(7);
  Playing player(notes, 41, true);
  EXPECT_EQ(player.stamp, 7u);

  player.press(60);
  EXPECT_TRUE(player.pointer_down);
  player.pointer(true, 60);  // still on the same key: nothing
  player.pointer(true, 62);
  player.pointer(true, 64);
  player.release_pointer();
  EXPECT_FALSE(player.pointer_down);
  EXPECT_FALSE(player.pointer_note);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{60, true, 7}, {60, false, 7}, {62, true, 7}, {62, false, 7},
                                              {64, true, 7}, {64, false, 7}}));

  // Off the keys the note ends; the button is still down.
  player.press(65);
  player.pointer(false, 0);
  EXPECT_TRUE(player.pointer_down);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{65, true, 7}, {65, false, 7}}));
}

TEST(EditorPlaying, CountsSaturateAndOnlyFirstOnAndLastOffAreSent) {
  auto notes = std::make_shared<LocalNotes>();
  Playing player(notes, 41, true);
  for (int i = 0; i < 300; ++i) player.own(50, true);
  EXPECT_EQ(player.counts[50], 255);
  for (int i = 0; i < 254; ++i) player.own(50, false);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{50, true, 0}}));
  player.own(50, false);
  player.own(50, false);  // nothing left to release
  player.own(128, true);  // beyond MIDI notes
  player.own(255, false);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{50, false, 0}}));
}

TEST(EditorPlaying, AGenerationRaisedElsewhereClearsThePlayer) {
  auto notes = std::make_shared<LocalNotes>();
  Playing player(notes, 41, true);
  player.press(60);
  drain(*notes);

  // The audio thread (or another path) moved on: a release sends nothing, the
  // player takes the new generation.
  notes->generation.fetch_add(1);
  player.release_pointer();
  EXPECT_TRUE(drain(*notes).empty());
  EXPECT_EQ(player.stamp, 1u);
  EXPECT_EQ(player.counts[60], 0);

  // Only the low 55 bits of the generation are the stamp.
  notes->generation.store((std::uint64_t{1} << 55) + 3);
  player.press(61);
  EXPECT_EQ(player.stamp, 3u);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{61, true, 3}}));

  // release: clears and raises the generation by one.
  player.release();
  EXPECT_EQ(notes->generation.load(), (std::uint64_t{1} << 55) + 4);
  EXPECT_EQ(player.stamp, 4u);
  EXPECT_FALSE(player.pointer_note);
  EXPECT_EQ(player.counts[61], 0);
}

TEST(EditorPlaying, AFullQueueReleasesEveryEditorNoteAndStartsAfresh) {
  auto notes = std::make_shared<LocalNotes>();
  Playing player(notes, 41, true);
  // 257 words while the audio thread is stalled: 128 ons, 128 offs, one more on.
  for (int n = 0; n < 128; ++n) player.own(static_cast<std::uint8_t>(n), true);
  for (int n = 0; n < 128; ++n) player.own(static_cast<std::uint8_t>(n), false);
  EXPECT_EQ(notes->generation.load(), 0u);
  player.press(70);
  EXPECT_EQ(notes->generation.load(), 1u) << "the refused word raised the generation";
  EXPECT_EQ(player.stamp, 1u);
  EXPECT_FALSE(player.pointer_note) << "a refused note is not held";
  EXPECT_EQ(player.counts[70], 0);
  EXPECT_EQ(drain(*notes).size(), LocalNotes::CAPACITY);

  // Later notes start from an empty player under the new generation.
  player.press(72);
  EXPECT_EQ(player.pointer_note, std::optional<std::uint8_t>(72));
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{72, true, 1}}));
}

TEST(EditorPlaying, ShiftingTheKeyboardReleasesThePointerNote) {
  auto notes = std::make_shared<LocalNotes>();
  Playing player(notes, 41, true);
  player.press(45);
  player.shift(true);
  EXPECT_EQ(player.lowest, zt41_panel::keyboard::shifted(41, true));
  EXPECT_FALSE(player.pointer_note);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{45, true, 0}, {45, false, 0}}));
}

// Played through the window's link: a note held as the window closes is
// released by the close, and a press handled after it (the window's last
// frame) never sounds, so no note-off is missing; the player starts from
// nothing.
TEST(EditorPlaying, AfterTheCloseAPressSoundsNothingAndTheHeldNoteIsReleased) {
  auto notes = std::make_shared<LocalNotes>();
  notes->generation.store(3);
  auto host = std::make_shared<Quiet>();
  const auto link = zt41_plugin::editor::Link::make({host, notes, nullptr, nullptr, nullptr, nullptr});
  Playing player(notes, 41, true);
  player.gate = link;
  player.press(60);
  EXPECT_EQ(drain(*notes), (std::vector<Word>{{60, true, 3}}));
  link->cut();
  EXPECT_EQ(notes->generation.load(), 4u) << "the close releases the held note";
  // The window's last frame: the release, then a press on another key.
  player.release_pointer();
  player.press(62);
  player.own(64, true);
  EXPECT_TRUE(drain(*notes).empty()) << "a closed window's notes reach the sound";
  EXPECT_EQ(notes->generation.load(), 4u);
  EXPECT_FALSE(player.pointer_note);
  EXPECT_EQ(player.counts[62], 0);
  EXPECT_EQ(player.counts[64], 0);
  player.release();
  EXPECT_EQ(notes->generation.load(), 4u);
}

} // namespace
