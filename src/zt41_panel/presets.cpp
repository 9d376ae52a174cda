/*
 * Filters typed text, edits one-line fields and turns a press on the drawer into a caret position.
 * Carets count characters while std::string counts bytes, so edits go through offset_of before
 * they touch the text. caret_at repeats the scroll and cell arithmetic that field_items draws the
 * same fields with, and the two have to stay in step.
 */
#include "zt41_panel/presets.hpp"

#include <cmath>

#include "kelmer_materials/utf8.hpp"
#include "zt41_plugin/saturate.hpp"

namespace zt41_panel::presets {

namespace {

namespace utf8 = kelmer_materials::utf8;

// Byte offset of character `n` (the end when the text is shorter).
std::size_t offset_of(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n) utf8::next(text, pos);
  return pos;
}

std::size_t count(std::string_view text) { return utf8::count(text); }

} // namespace

// Dropped characters leave no gap behind: "A", a tab and "B" become "AB".
std::string drawer_text_filter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each(text, [&](char32_t c) {
    if (c >= 32 && !(c >= 127 && c <= 159)) utf8::append(out, c);
  });
  return out;
}

// The count is taken from the member, which works because text is declared before caret and so is
// initialised first.
Field::Field(std::string_view t) : text(t), caret(count(text)) {}

Field Field::selected_whole(std::string_view t) {
  Field f(t);
  f.selected = !f.text.empty();
  return f;
}

std::size_t Field::chars() const { return count(text); }

void Field::left() {
  if (selected) {
    selected = false;
    caret = 0;
    return;
  }
  if (caret > 0) --caret;
}

void Field::right() {
  if (selected) {
    selected = false;
    caret = chars();
    return;
  }
  if (caret < chars()) ++caret;
}

void Field::home() {
  selected = false;
  caret = 0;
}

void Field::end() {
  selected = false;
  caret = chars();
}

void Field::delete_() {
  // Assigning a fresh Field resets text, caret and selection together.
  if (selected) {
    *this = Field();
    return;
  }
  if (caret >= chars()) return;
  // The difference of the two offsets is the character's length in bytes: in "aéb" with the caret
  // at 1 it is 3 - 1 = 2.
  const auto at = offset_of(text, caret);
  text.erase(at, offset_of(text, caret + 1) - at);
}

void Field::backspace() {
  if (selected) {
    *this = Field();
    return;
  }
  if (caret == 0) return;
  // A caret beyond the text removes the last character.
  const std::size_t n = chars();
  const std::size_t before = (caret > n ? n : caret) - 1;
  const auto at = offset_of(text, before);
  text.erase(at, offset_of(text, before + 1) - at);
  caret = before;
}

void Field::insert(std::string_view typed) {
  const std::string clean = drawer_text_filter(typed);
  // Nothing typeable (a control character) leaves a selection as it is.
  if (selected && clean.empty()) return;
  if (selected) *this = Field();
  const std::size_t n = chars();
  if (caret > n) caret = n;
  text.insert(offset_of(text, caret), clean);
  caret += count(clean);
}

// Each number is one less than the characters field_items shows, so a caret at the end of a
// scrolled text still has a cell.
std::size_t field_window(std::uint8_t field) {
  switch (field) {
  case SEARCH_FIELD: return 24;
  case EDIT_FIELD: return 26;
  default: return 21;
  }
}

std::size_t caret_at(const DrawerScene& scene, std::uint8_t field, double x) {
  struct Geometry {
    const Field* field;
    double dot, left_edge, width, start;
  };
  const bool prompt_open = !scene.midi && scene.prompt;
  const bool editing =
      prompt_open && (scene.prompt->kind == Prompt::Kind::Rename || scene.prompt->kind == Prompt::Kind::Tags);
  const bool saving = prompt_open && scene.prompt->kind == Prompt::Kind::SaveAs;
  Geometry g{};
  switch (field) {
  case SEARCH_FIELD: g = {&scene.search, 4.5, 63, 687, 2}; break;
  case EDIT_FIELD:
    if (!editing) return scene.edit.caret;
    g = {&scene.edit, 4, 2354, 678, 3};
    break;
  case SAVE_NAME_FIELD:
    if (!saving) return scene.save_name.caret;
    g = {&scene.save_name, 4, 2354, 678, 33};
    break;
  case SAVE_TAGS_FIELD:
    if (!saving) return scene.save_tags.caret;
    g = {&scene.save_tags, 4, 2354, 678, 33};
    break;
  default: return 0;
  }
  const double n = std::floor(g.width / g.dot);
  const double left = g.left_edge + (g.width - n * g.dot) / 2 + g.dot / 2;
  // Dots from the left edge of the text, 6 to a character. In the search field 152 dots of 4.5
  // fit, left is 66.75, and x = 129.75 gives 14 - 2 + 0.5 = 12.5, which rounds to two characters.
  // A press on the right half of a character lands behind it.
  const double u = (x - left) / g.dot - g.start + 0.5;
  const double k = std::round(u / 6);  // halves away from zero; NaN stays NaN
  // A press left of the text and a NaN both fail k > 0 and count as 0.
  const auto cells = zt41_plugin::saturate<std::size_t>(k > 0 ? k : 0.0);
  const std::size_t window = field_window(field);
  const std::size_t first = g.field->caret >= window ? g.field->caret - window : 0;
  const std::size_t chars = g.field->chars();
  // A far press can make cells as large as the type allows, so it is tested alone before first +
  // cells could wrap around.
  return cells >= chars || first + cells >= chars ? chars : first + cells;
}

} // namespace zt41_panel::presets
