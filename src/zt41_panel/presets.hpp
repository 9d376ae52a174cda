#pragma once
// The records passed between the preset browser and the drawer: a preset row,
// the drawer's nine keys, what lies under a point of the drawer, a one-line
// text field with its caret, and the drawer's per-frame snapshot.
//
// Editor window thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zt41_panel/midi_row.hpp"

namespace zt41_panel::presets {

// One preset line of the list.
struct Row {
  std::string name;
  std::string tags;                         // joined with one space
  std::optional<std::string_view> origin;   // none (factory), "EDITED" or "YOURS"
  bool favorite = false;
  bool current = false;
  bool operator==(const Row&) const = default;
};

enum class PresetKey : std::uint8_t { Rename, Tags, Delete, Revert, SaveAs, Restore, MidiLearn, Close, Init };

enum class MidiAction : std::uint8_t { Learn, Cancel, Remove };

// What lies under a point of the drawer. Only the payload of the variant is
// set; the others stay 0, so plain equality compares what matters.
struct DrawerTarget {
  enum class Kind : std::uint8_t { Field, Column, Tag, Row, RowMark, Button, UpdateLink, MidiRow, MidiAction, Inert };
  Kind kind = Kind::Inert;
  std::uint8_t byte = 0;      // Field: field number; Column: column; Button: key
  std::size_t index = 0;      // Tag, Row, RowMark, MidiRow, MidiAction
  MidiAction action = MidiAction::Learn;

  static DrawerTarget field(std::uint8_t n) { return {Kind::Field, n, 0, {}}; }
  static DrawerTarget column(std::uint8_t c) { return {Kind::Column, c, 0, {}}; }
  static DrawerTarget tag(std::size_t i) { return {Kind::Tag, 0, i, {}}; }
  static DrawerTarget row(std::size_t i) { return {Kind::Row, 0, i, {}}; }
  static DrawerTarget row_mark(std::size_t i) { return {Kind::RowMark, 0, i, {}}; }
  static DrawerTarget button(PresetKey k) { return {Kind::Button, static_cast<std::uint8_t>(k), 0, {}}; }
  static DrawerTarget update_link() { return {Kind::UpdateLink, 0, 0, {}}; }
  static DrawerTarget midi_row(std::size_t i) { return {Kind::MidiRow, 0, i, {}}; }
  static DrawerTarget midi_action(MidiAction a, std::size_t i) { return {Kind::MidiAction, 0, i, a}; }
  static DrawerTarget inert() { return {}; }
  bool operator==(const DrawerTarget&) const = default;
};

// Every typed text passes this: drops the C0 controls, DEL and the C1
// controls; keeps everything from U+00A0 up. Invalid bytes become U+FFFD.
std::string drawer_text_filter(std::string_view text);

// A one-line text entry; the caret counts characters (Unicode scalar values).
// A pre-filled text can be selected whole: the first character typed then
// replaces it, Backspace and Delete clear it, and a caret move (arrows, Home,
// End, a press in the field) keeps it for editing.
struct Field {
  std::string text;
  std::size_t caret = 0;
  bool selected = false;  // the whole text is selected

  Field() = default;
  // The text, caret at its end, nothing selected.
  explicit Field(std::string_view text);
  // The text, caret at its end, selected whole (when there is any).
  static Field selected_whole(std::string_view text);

  std::size_t chars() const;
  // The caret moves: a selection ends at its start (left, home) or its end
  // (right, end), the text kept.
  void left();
  void right();
  void home();
  void end();
  void delete_();
  void backspace();
  // Filters `typed`, inserts it at the caret (at the end when the caret lies
  // beyond it; in place of a selected text) and moves the caret past it.
  void insert(std::string_view typed);
  bool operator==(const Field&) const = default;
};

// The loaded preset as the status panel shows it.
struct Current {
  std::string name;
  std::string tags;                        // joined with one space
  std::optional<std::string_view> origin;  // "EDITED", "YOURS" or none
  bool favorite = false;
  bool operator==(const Current&) const = default;
};

// The update line (filled by the editor).
struct UpdateScene {
  std::string status;
  std::string action;
  std::uint8_t tone = 0;
  bool operator==(const UpdateScene&) const = default;
};

// The MIDI assignment list (filled by MIDI learn).
struct MidiList {
  std::vector<MidiRow> rows;
  std::string hint;
  std::string rule;
  std::string status;
  std::size_t scroll = 0;
  std::size_t selected = 0;
  std::uint8_t tone = 0;
  bool operator==(const MidiList&) const = default;
};

// The open prompt of the status panel.
struct Prompt {
  enum class Kind : std::uint8_t { Rename, Tags, Delete, SaveAs };
  Kind kind = Kind::Rename;
  bool restorable = false;  // Delete: a factory preset (edited or not), which RESTORE brings back
  bool operator==(const Prompt&) const = default;
};

// Field numbers of `focus` and of `DrawerTarget::field`.
inline constexpr std::uint8_t SEARCH_FIELD = 0;
inline constexpr std::uint8_t EDIT_FIELD = 1;
inline constexpr std::uint8_t SAVE_NAME_FIELD = 2;
inline constexpr std::uint8_t SAVE_TAGS_FIELD = 3;

// The drawer's per-frame snapshot.
struct DrawerScene {
  Field search;
  std::vector<std::pair<std::string, bool>> tags;  // tag text, chosen
  std::vector<Row> rows;
  Field edit;
  Field save_name;
  Field save_tags;
  std::string message;
  UpdateScene update;
  std::optional<Current> current;
  std::optional<MidiList> midi;
  std::optional<DrawerTarget> hover;
  std::size_t tag_scroll = 0;
  std::size_t list_scroll = 0;
  std::size_t total = 0;
  bool favorites_only = false;
  bool yours_only = false;
  bool replaces = false;  // the save-as name names an existing preset
  std::optional<std::uint8_t> focus;
  std::optional<Prompt> prompt;
  bool operator==(const DrawerScene&) const = default;
};

// The preset bar of the lower band. The browser fills the first six fields;
// the rest belong to the editor.
struct PresetBar {
  std::string name;
  bool found = false;
  bool edited = false;
  bool favorite = false;
  bool open = false;
  bool shown = true;  // always set by the browser
  std::optional<std::uint8_t> hover;  // the editor's: the bar target under the pointer
  bool operator==(const PresetBar&) const = default;
};

// Characters shown by each field's window: the window starts at caret - K
// when the caret is at K or beyond.
std::size_t field_window(std::uint8_t field);

// Where a press at x (drawer units) in field `field` puts the caret; the
// field's current caret when that field is not open to input.
std::size_t caret_at(const DrawerScene& scene, std::uint8_t field, double x);

} // namespace zt41_panel::presets
