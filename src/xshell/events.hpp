#pragma once
// What the window shell delivers to its handler: pointer, wheel, key, focus
// and window events. Positions and sizes are in logical pixels (physical
// pixels divided by the window's scale factor).
//
// Pointer and key events carry the X server's time of the event (`time`:
// milliseconds on the server's clock, a 32-bit count that wraps; compare two
// by their unsigned difference): when the user made it, however late the
// window reads it. None for an event the server did not make (a release the
// window never saw, an event made by a test or handed over by a host).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace xshell {

// Modifier bits of input events.
namespace mods {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t control = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t meta = 8;  // the "super" / "windows" key
inline constexpr std::uint8_t caps_lock = 16;
inline constexpr std::uint8_t num_lock = 32;
} // namespace mods

enum class Button : std::uint8_t { Left, Middle, Right, Back, Forward, Other };

struct PointerMoved {
  double x = 0, y = 0;
  std::uint8_t modifiers = 0;
  std::optional<std::uint32_t> time{};
};
struct ButtonPressed {
  Button button = Button::Left;
  std::uint8_t modifiers = 0;
  std::optional<std::uint32_t> time{};
};
struct ButtonReleased {
  Button button = Button::Left;
  std::uint8_t modifiers = 0;
  // The window never saw the release: it lost the pointer while the button
  // was held (its host hid or unmapped it), so the press did not end where
  // the pointer was; nothing is clicked.
  bool lost = false;
  std::optional<std::uint32_t> time{};
};
// One notch of a wheel is one line; positive y scrolls up, positive x right.
struct WheelScrolled {
  enum class Unit : std::uint8_t { Lines, Pixels };
  Unit unit = Unit::Lines;
  double dx = 0, dy = 0;
  std::uint8_t modifiers = 0;
  std::optional<std::uint32_t> time{};
};
struct PointerEntered {};
struct PointerLeft {};

enum class NamedKey : std::uint8_t {
  Enter, Escape, Backspace, Tab, Delete, Insert,
  Left, Right, Up, Down, Home, End, PageUp, PageDown,
  Shift, Control, Alt, Meta, CapsLock, NumLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A key is either named or the text it types (UTF-8); neither when the
// keyboard map gives it no meaning.
struct Key {
  std::optional<NamedKey> named;
  std::string text;
  bool operator==(const Key&) const = default;
};

struct KeyEvent {
  Key key;
  std::uint32_t code = 0;  // the physical key's X keycode; 0 = unidentified
  std::uint8_t modifiers = 0;
  bool down = true;
  bool repeat = false;  // an auto-repeated press
  // The key's meaning could not be read: the keyboard map changed its key
  // again before the event was handled, so the map at hand is not the one it
  // was typed in. `key` is then empty; it is never read in the wrong map.
  bool unreadable = false;
  std::optional<std::uint32_t> time{};
};

struct Resized {
  double logical_width = 0, logical_height = 0;
  std::uint32_t physical_width = 0, physical_height = 0;
  double scale = 1.0;
};
// The parent window (the host's) has a new size, in physical pixels: the
// host sized its window, which the editor's window may wait for before it
// takes a size it asked the host for.
struct ParentResized {
  std::uint32_t physical_width = 0, physical_height = 0;
};
struct FocusGained {};
struct FocusLost {};
// Part of the window needs drawing again (exposed).
struct RedrawRequested {};
// The last event: the window is being closed.
struct WillClose {};

using Event = std::variant<PointerMoved, ButtonPressed, ButtonReleased, WheelScrolled, PointerEntered,
                           PointerLeft, KeyEvent, Resized, ParentResized, FocusGained, FocusLost, RedrawRequested,
                           WillClose>;

enum class Status : std::uint8_t { Captured, Ignored };

} // namespace xshell
