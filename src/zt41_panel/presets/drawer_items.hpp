#pragma once
// What the drawer's four dot-matrix screens show: every text as an item with
// its dot position, brightness and ink, built from the scene alone, so that
// the same scene always gives the same items in the same order and the
// renderer can leave rows with unchanged items alone.
//
// Editor window thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zt41_panel/presets.hpp"
#include "zt41_panel/presets/drawer_layout.hpp"

namespace zt41_panel::presets::drawer {

enum class Ink : std::uint8_t { Amber, Pale };

// One text on a screen. Character k covers dot columns x + 6k .. x + 6k + 4
// and dot rows y .. y + 8.
struct Item {
    std::string text;  // already filtered
    std::size_t x = 0;
    std::size_t y = 0;
    float level = 0;   // brightness 0..1
    Ink ink = Ink::Amber;
    bool operator==(const Item&) const = default;
};

// Brightness levels of the screens.
inline constexpr float FULL = 1.0f;
inline constexpr float HOVERED = 0.85f;
inline constexpr float LABEL = 0.7f;
inline constexpr float ROW = 0.65f;
inline constexpr float FOCUSED = 0.6f;
inline constexpr float DIM = 0.475f;
inline constexpr float FAINT = 0.4f;

// The text filtered, then cut to n characters with "…" as the last one when
// it is longer (empty for n = 0).
std::string cut(std::string_view text, std::size_t n);

// The filtered text broken into lines of at most `width` characters at
// white space; longer words are split. No empty lines; none for width 0.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// The list window's scroll marks for a list of `count` rows shown from row
// `first`.
void more(std::vector<Item>& items, std::size_t first, std::size_t count);

// The items of text field `field` (0 search, 1 edit, 2 save name, 3 save
// tags); nothing for a field the scene does not show.
std::vector<Item> field_items(const DrawerScene& scene, std::uint8_t field, std::string_view placeholder);

// The text with the folders of each absolute file path in it left out: from
// a "/" that begins a word to the last "/" before the next colon (or the end
// of the text), "…" stands in for them, so that "/home/me/Presets/Bass.toml:
// Permission denied" becomes "…/Bass.toml: Permission denied".
std::string without_folders(std::string_view text);

// The text wrapped to at most `count` lines of `width` characters. When it
// needs more, the folders of its file paths are left out (a file error
// "path: error" keeps the file's name and the error); when it still needs
// more, its last line ends with "…" and the rest is dropped.
std::vector<std::string> fitted(std::string_view text, std::size_t width, std::size_t count);

// Line `line` (0..10) of the status screen: the text cut to 27 characters.
void status_items(std::vector<Item>& items, std::size_t line, std::string_view text, float level);
// A text `fitted` to `count` lines of 27 characters, from `line` on.
void status_items(std::vector<Item>& items, std::size_t line, std::size_t count, std::string_view text,
                  float level);

// The four screens' builders.
std::vector<Item> search_screen(const DrawerScene& scene);
std::vector<Item> tags_screen(const DrawerScene& scene);
std::vector<Item> list_screen(const DrawerScene& scene);
std::vector<Item> status_screen(const DrawerScene& scene);

// All four, in the order of `Window`.
std::array<std::vector<Item>, screen_count> screen_items(const DrawerScene& scene);

} // namespace zt41_panel::presets::drawer
