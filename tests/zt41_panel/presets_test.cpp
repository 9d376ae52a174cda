// The drawer records: the typed-text filter, the field's editing operations
// over multi-byte text, where a press puts the caret, and record equality.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zt41_panel/presets.hpp"

namespace {

using namespace zt41_panel::presets;

TEST(DrawerRecords, FilterDropsControlsAndKeepsTheRest) {
  EXPECT_EQ(drawer_text_filter("a\tb\x7f" "c\xc2\x85"), "abc");
  EXPECT_EQ(drawer_text_filter("\xc2\xa0\xc3\xa9\xe2\x82\xac"), "\xc2\xa0\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(drawer_text_filter("\xc2\x9f x"), " x");
  EXPECT_EQ(drawer_text_filter("a\xff"), "a\xef\xbf\xbd");  // a stray byte shows as U+FFFD
}

TEST(DrawerRecords, FieldEditing) {
  EXPECT_EQ(Field("abc").caret, 3u);
  EXPECT_EQ(Field("").caret, 0u);

  Field f;
  for (const char* piece : {"a", "\t", "b", "\x7f", "c", "\xc2\x85"}) f.insert(piece);
  EXPECT_EQ(f.text, "abc");
  EXPECT_EQ(f.caret, 3u);
  f.insert("\xc3\xa9");  // é: two bytes, one character
  EXPECT_EQ(f.caret, 4u);
  f.right();
  EXPECT_EQ(f.caret, 4u);
  f.delete_();  // at the end: nothing
  EXPECT_EQ(f.text, "abc\xc3\xa9");
  f.backspace();  // the whole character
  EXPECT_EQ(f.text, "abc");
  EXPECT_EQ(f.caret, 3u);
  f.caret = 1;
  f.insert("\xe2\x82\xac");
  EXPECT_EQ(f.text, "a\xe2\x82\xac" "bc");
  EXPECT_EQ(f.caret, 2u);
  f.caret = 1;
  f.delete_();
  EXPECT_EQ(f.text, "abc");
  f.caret = 0;
  f.backspace();
  EXPECT_EQ(f.text, "abc");
  f.caret = 9;  // beyond the text: an insert goes to the end
  f.insert("d");
  EXPECT_EQ(f.text, "abcd");
  EXPECT_EQ(f.caret, 4u);

  // A selected whole: nothing typeable keeps it, a character replaces it.
  EXPECT_FALSE(Field::selected_whole("").selected);
  Field s = Field::selected_whole("name");
  s.insert("\t");
  EXPECT_EQ(s, Field::selected_whole("name"));
  s.insert("\xc3\xa9");
  EXPECT_EQ(s.text, "\xc3\xa9");
  EXPECT_EQ(s.caret, 1u);
  EXPECT_FALSE(s.selected);
}

TEST(DrawerRecords, CaretAt) {
  // Search field: dots of 4.5 from x 63, 152 fit; the first dot's centre at
  // 63 + (687 - 684) / 2 + 2.25; text from dot column 2, cells of 6 dots.
  const double left = 63 + 1.5 + 2.25;
  const auto cell = [&](double k) { return left + (2 + 6 * k - 0.5) * 4.5; };
  DrawerScene scene;
  EXPECT_EQ(caret_at(scene, SEARCH_FIELD, cell(3)), 0u);  // empty text
  scene.search = Field("hello");
  struct Case {
    double x;
    std::size_t caret;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {cell(0), 0}, {cell(2), 2}, {cell(2.5), 3}, {cell(2.49), 2}, {1e9, 5}, {-1e9, 0}, {nan, 0},
      {std::numeric_limits<double>::infinity(), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(caret_at(scene, SEARCH_FIELD, c.x), c.caret) << c.x;

  // A 30-character text with the caret at its end: the window starts at 6.
  scene.search = Field(std::string(30, 'x'));
  EXPECT_EQ(caret_at(scene, SEARCH_FIELD, cell(0)), 6u);

  // The rename field answers only while RENAME or TAGS is open and no MIDI list shows.
  scene.edit = Field("name");
  scene.edit.caret = 2;
  EXPECT_EQ(caret_at(scene, EDIT_FIELD, 2400), 2u);
  scene.prompt = Prompt{Prompt::Kind::SaveAs};
  EXPECT_EQ(caret_at(scene, EDIT_FIELD, 2400), 2u);
  scene.prompt = Prompt{Prompt::Kind::Rename};
  EXPECT_EQ(caret_at(scene, EDIT_FIELD, 2300), 0u);
  scene.midi = MidiList{};
  EXPECT_EQ(caret_at(scene, EDIT_FIELD, 2300), 2u);
}

TEST(DrawerRecords, Equality) {
  const Row factory{"Felt Bass", "bass", std::nullopt, false, false};
  Row starred = factory;
  starred.favorite = true;
  EXPECT_NE(factory, starred);
  EXPECT_EQ(DrawerTarget::row(3), DrawerTarget::row(3));
  EXPECT_NE(DrawerTarget::row(3), DrawerTarget::row_mark(3));
  EXPECT_NE(DrawerTarget::button(PresetKey::Init), DrawerTarget::button(PresetKey::Close));
  EXPECT_NE(DrawerTarget::midi_action(MidiAction::Learn, 1), DrawerTarget::midi_action(MidiAction::Remove, 1));
}

} // namespace
