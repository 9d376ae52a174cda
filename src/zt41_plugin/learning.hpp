#pragma once
// The editor's half of MIDI learn: arming and cancelling a learn, taking the
// audio thread's result into the MIDI map, the status line and the short-lived
// note over the control, the drawer's MIDI assignment list, and the four
// pop-up menus (a control's MIDI-learn menu, settings, window size, QUALITY).
//
// Window thread only. The learn-request word is written here alone (a load
// then a store); the audio thread only clears its low byte.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zt41_panel/fonts.hpp"
#include "zt41_panel/interact.hpp"
#include "zt41_panel/learn.hpp"
#include "zt41_panel/presets.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/presets_browser.hpp"

namespace zt41_plugin::learning {

using Instant = presets::Instant;
using Clock = presets::Clock;
using zt41_panel::learn::Tone;

inline constexpr std::size_t ROWS = learn::KNOBS;  // 58 learnable controls
inline constexpr std::size_t VISIBLE = 17;         // rows the assignment list shows
inline constexpr auto NOTE_LIFE = std::chrono::seconds(4);

// The bounds every menu is opened inside (the whole tall face).
inline constexpr zt41_panel::learn::Rect FACE{0, 0, 3108, 1775};

// Where a learnable control sits on the face.
struct Place {
  enum class Kind : std::uint8_t { Nowhere, Panel, Band };
  Kind kind = Kind::Nowhere;
  std::size_t index = 0;  // panel control row, or lower-band switch 0..4

  bool operator==(const Place&) const = default;
};

// The lower-band switch ids, in the order of their band index.
inline constexpr std::array<std::string_view, 5> BAND_IDS{"poly", "unison", "doubled", "placement",
                                                           "auto_gain"};

Place place(std::size_t learnable) noexcept;

// The label of a learnable control; empty past the last one.
std::string_view label(std::size_t learnable) noexcept;
// "CH {} · CC {}" with the channel counted from 1.
std::string assignment_text(std::uint8_t channel, std::uint8_t number);

// The reason shown when controller `n` is refused; n above 127 is a message
// that is not a control change.
std::string refusal_text(unsigned n);

inline constexpr std::string_view KEY_HELP =
    "UP, DOWN: CHOOSE \u00b7 ENTER: LEARN \u00b7 DELETE: REMOVE \u00b7 ESC: CANCEL";
inline constexpr std::string_view RULE =
    "NOT LEARNED: CC 0 AND 32 (BANK), 1 (MODULATION WHEEL), 6, 38 AND 96-101 (DATA ENTRY, RPN, "
    "NRPN), 120-127 (CHANNEL MODE)";

// One action of a menu item.
struct Item {
  enum Code : std::uint8_t {
    Learn = 0, Cancel = 1, Remove = 2, Assignments = 3, NotLearnable = 4, ShowIndicator = 5,
    HideIndicator = 6, Look = 7, Lettering = 8, Dials = 9, Heading = 10, WhatsNew = 12, Size = 13,
    Width = 14
  };
  std::uint8_t code = Heading;
  std::uint32_t payload = 0;  // a byte for 7..9, a width for 14

  bool operator==(const Item&) const = default;
};

// The open pop-up menu.
struct Open {
  std::optional<std::uint8_t> learnable;  // the MIDI-learn menu's control
  zt41_panel::learn::Menu menu;
  std::vector<Item> actions;  // one per menu item

  bool operator==(const Open&) const = default;
};

// What a click on an open menu asks the editor to do.
struct MenuChoice {
  enum class Kind : std::uint8_t {
    AssignmentList, NoMenu, Handled, Indicator, Look, Lettering, Dials, WhatsNew, SizeMenu, Width
  };
  MenuChoice() = default;
  MenuChoice(Kind kind, std::optional<std::uint8_t> row = std::nullopt, std::uint32_t value = 0) noexcept
      : kind(kind), row(row), value(value) {}

  Kind kind = Kind::NoMenu;
  std::optional<std::uint8_t> row;  // AssignmentList: the menu's learnable
  std::uint32_t value = 0;          // Indicator (0/1), Look, Lettering, Dials, Width

  bool operator==(const MenuChoice&) const = default;
};

// What the right click pointed at.
struct Pointer {
  enum class Kind : std::uint8_t { None, Panel, Band };
  Kind kind = Kind::None;
  std::size_t index = 0;  // panel control row or lower-band switch

  bool operator==(const Pointer&) const = default;
};

// One entry of the window-size menu.
struct SizeEntry {
  std::string label;
  std::uint32_t width = 0;
  bool fits = false;  // fits the usable screen
};

// The frame's view of learning and menus.
struct LearnScene {
  std::optional<std::size_t> ringed;            // panel control row
  std::optional<zt41_panel::learn::Note> note;
  std::optional<std::uint8_t> band_ring;        // lower-band switch
  std::optional<zt41_panel::learn::Menu> menu;

  bool operator==(const LearnScene&) const = default;
};

class Learning {
public:
  explicit Learning(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // ---- MIDI learn and the assignment list ----
  void learn(learn::MidiMap& map, std::size_t index);
  void cancel(learn::MidiMap& map);
  void remove(learn::MidiMap& map, std::size_t index);
  // Takes a published learn result; the assignment made, if any.
  std::optional<learn::AssignReport> poll(learn::MidiMap& map);
  zt41_panel::presets::MidiList list_scene(const learn::MidiMap& map);
  // action 0 learn, 1 cancel, 2 remove.
  void list_press(learn::MidiMap& map, std::size_t row, std::uint8_t action);
  // True when the key was used; `show_presets` asks for the preset list instead.
  bool list_key(learn::MidiMap& map, const presets::KeyEvent& key, bool& show_presets);

  // ---- pop-up menus ----
  void open_menu(const zt41_panel::fonts::Fonts& fonts, const learn::MidiMap& map, Pointer target,
                 std::optional<zt41_panel::interact::PanelHit> hovered, double x, double y, double s);
  // flags: bit 0 REALISTIC look, bit 8 large lettering, bit 16 hardware dials.
  void open_settings_menu(const zt41_panel::fonts::Fonts& fonts, std::uint32_t flags, double x, double y,
                          double s);
  void open_size_menu(const zt41_panel::fonts::Fonts& fonts, std::span<const SizeEntry> sizes,
                      std::uint32_t current, double x, double y, double s);
  void open_quality_menu(const zt41_panel::fonts::Fonts& fonts, bool indicator, double x, double y, double s);
  MenuChoice press(const zt41_panel::fonts::Fonts& fonts, learn::MidiMap& map, double x, double y);
  void fit_menu(const zt41_panel::fonts::Fonts& fonts, zt41_panel::learn::Rect bounds);
  void close_menu() noexcept { menu.reset(); }

  // Ring, note (text size s) and a copy of the open menu.
  LearnScene scene(const learn::MidiMap& map, double s);

  std::optional<Open> menu;
  std::string status;
  std::uint8_t status_tone = 0;
  std::optional<std::vector<std::pair<std::string, Tone>>> note;
  std::size_t note_target = 0;
  Instant note_time{};
  std::size_t selected = 0;
  std::size_t scroll = 0;
  bool list_shown = false;

  // Selects row min(row, 57) and scrolls the list so that it is visible.
  void select(std::size_t row) noexcept;

private:
  void place_menu(const zt41_panel::fonts::Fonts& fonts, Open open, double x, double y);
  void place_right(const zt41_panel::fonts::Fonts& fonts, Open open, double right, double y);
  // The refusal line of the armed request, if one is recorded.
  std::optional<std::string> refusal(const learn::MidiMap& map) const;

  Clock clock_;
};

} // namespace zt41_plugin::learning
