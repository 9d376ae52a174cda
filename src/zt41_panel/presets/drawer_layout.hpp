#pragma once
// The drawer's own coordinates (3108 x 734 units, origin top-left), its four
// dot-matrix screens and nine keys, and the hit test that turns a point of the
// drawer into a `DrawerTarget`.
//
// Editor window thread only.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "zt41_panel/presets.hpp"

namespace zt41_panel::presets::drawer {

inline constexpr double WIDTH = 3108;
inline constexpr double HEIGHT = 734;

// One dot-matrix window: rectangle in drawer units and dot pitch. Dot (i, j)
// is centred at (ox() + i p, oy() + j p).
struct Screen {
    double x, y, w, h, pitch;

    int n() const noexcept { return static_cast<int>(std::floor(w / pitch)); }
    int m() const noexcept { return static_cast<int>(std::floor(h / pitch)); }
    double ox() const noexcept { return x + (w - n() * pitch) / 2 + pitch / 2; }
    double oy() const noexcept { return y + (h - m() * pitch) / 2 + pitch / 2; }
};

enum class Window : std::size_t { Search, Tags, List, Status };
inline constexpr std::size_t screen_count = 4;
// In the order of `Window`; the renderer and the still use the same table.
inline constexpr std::array<Screen, screen_count> screens{{
    {63, 51, 687, 47, 4.5},
    {63, 110, 687, 597, 4},
    {814, 51, 1476, 656, 4},
    {2354, 244, 678, 463, 4},
}};
constexpr const Screen& screen(Window w) noexcept { return screens[static_cast<std::size_t>(w)]; }

// Rows of the list (preset list and MIDI list) that fit the list window.
inline constexpr std::size_t visible_rows = 17;
// Tag lines that fit the tag window (two tags a line).
inline constexpr std::size_t tag_lines = 16;

// A key: its label, centre and size (units).
struct Key {
    PresetKey key;
    std::string_view label;
    double cx, cy, w, h;
};
inline constexpr std::size_t key_count = 9;
// In `PresetKey` order.
inline constexpr std::array<Key, key_count> keys{{
    {PresetKey::Rename, "RENAME", 2422, 99, 164, 61},
    {PresetKey::Tags, "TAGS", 2603, 99, 164, 61},
    {PresetKey::Delete, "DELETE", 2784, 99, 164, 61},
    {PresetKey::Revert, "REVERT", 2965, 99, 164, 61},
    {PresetKey::SaveAs, "SAVE AS", 2422, 197, 164, 61},
    {PresetKey::Restore, "RESTORE", 2603, 197, 164, 61},
    {PresetKey::MidiLearn, "MIDI LEARN", 2784, 197, 164, 61},
    {PresetKey::Close, "CLOSE", 2965, 197, 164, 61},
    {PresetKey::Init, "INIT", 2965, 31, 136, 45},
}};
constexpr const Key& key(PresetKey k) noexcept { return keys[static_cast<std::size_t>(k)]; }

// The block the keys occupy (units): x 2334..3054, y 0..237.
inline constexpr double KEYS_X0 = 2334, KEYS_X1 = 3054, KEYS_Y1 = 237;

// An action of a MIDI row: its label and character columns first..end
// (end excluded).
struct Span {
    MidiAction action;
    std::string_view label;
    int first, end;
    bool operator==(const Span&) const = default;
};

// The actions a MIDI row offers, laid from the right.
std::vector<Span> midi_spans(bool assigned, bool learning);

// What lies under (x, y) in drawer units; none outside the drawer.
std::optional<DrawerTarget> drawer_hit(const DrawerScene& scene, double x, double y);

// Whether (x, y) lies in the tag window (the editor sends wheel steps there
// to the tag list).
bool in_tags(double x, double y);

// The steps of `drawer_hit`, in dot coordinates of the window's dot origin.
DrawerTarget list_hit(std::size_t count, std::size_t scroll, double dx, double dy);
DrawerTarget midi_hit(const MidiList& midi, double dx, double dy);
DrawerTarget status_hit(const DrawerScene& scene, double dx, double dy);

// The keys whose action is unavailable, in key order.
std::vector<PresetKey> keys_shown(const DrawerScene& scene);

} // namespace zt41_panel::presets::drawer
