#pragma once
// The user's keyboard layouts, read through the X keyboard extension with
// libxkbcommon when the desktop has it. The library is loaded at run time
// (libxkbcommon.so.0 and libxkbcommon-x11.so.0), so the editor still opens on
// a system without it: there the shell falls back to the core keyboard map's
// first group. Window thread only, like the connection it reads.
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "xshell/events.hpp"

namespace xshell::xkb {

// Keycodes first..last, both included.
struct KeyRange {
  std::uint8_t first = 0, last = 255;
  bool holds(std::uint32_t code) const noexcept { return code >= first && code <= last; }
  bool operator==(const KeyRange&) const = default;
};

// When the server reported a change of the keyboard map, and which keys.
struct MapChange {
  std::uint32_t time = 0;  // the server's time of the change, in ms
  KeyRange keys;
};

// One keymap and its state. Empty (`ready()` false) when the library or the
// server's extension is missing or the keymap cannot be read.
class Layouts {
public:
  Layouts() noexcept;
  ~Layouts();
  Layouts(Layouts&&) noexcept;
  Layouts& operator=(Layouts&&) noexcept;
  Layouts(const Layouts&) = delete;
  Layouts& operator=(const Layouts&) = delete;

  // Asks the server for XKB on `connection` (from then on key events carry the
  // layout group in bits 13-14 of their state), asks for the extension's
  // reports of keyboard map changes, and reads the core keyboard's keymap.
  // A client that uses XKB gets no core MappingNotify unless it asks for
  // these reports: without them a key whose symbols another client changed
  // (as `xdotool type` does for each character the map lacks) would be read
  // in the old map for ever.
  static Layouts from_server(xcb_connection_t* connection);

  // Reads the server's keymap again (after `change` reported one); false,
  // keeping the old one, when it cannot be read. Only for layouts read from
  // a server.
  bool reload(xcb_connection_t* connection);

  // The keycodes whose meaning an X event says may have changed: a new
  // keyboard or a changed map of the core keyboard as the extension reports
  // them. None for any other event (or layouts not read from a server).
  std::optional<MapChange> change(const xcb_generic_event_t* event) const noexcept;

  // A keymap compiled from rule names (for tests: "evdev", "pc105", "us,ru").
  static Layouts from_names(std::string_view rules, std::string_view model, std::string_view layout);

  bool ready() const noexcept;

  // The keysym that `code` types under an X event's `state` (modifier bits
  // 0-7, group bits 13-14): the layout group the server reports, its shift
  // level, Caps Lock and Num Lock as the keymap defines them. 0 when none.
  std::uint32_t keysym(std::uint8_t code, std::uint16_t state) const noexcept;

  // The key `code` gives under `state`: a named key, or the text it types
  // (the keysyms of every script, not only Latin-1 and Unicode ones).
  Key key(std::uint8_t code, std::uint16_t state) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key a keysym gives: a named key, or the text it types (the keysyms of
// every script where the library is present, else Latin-1 and Unicode ones).
Key key_of_keysym(std::uint32_t keysym);

// The change an X event reports through the extension (its first event code
// `event_base`) for keyboard `device`; none for any other event.
std::optional<MapChange> map_change(const xcb_generic_event_t* event, std::uint8_t event_base,
                                    std::int32_t device) noexcept;

// What the keys the server changed typed at each moment, kept by a thread of
// its own on a connection of its own. A window thread reads its key events
// only between frames; by then a program that types by changing a spare key
// for each character (`xdotool type` does) may have changed the key again,
// and the map the window reads then is not the one the key was typed in.
// This thread reads each change as soon as it is reported, so the window can
// look up the key's symbols at the event's time. Bounded: the last
// `capacity` changes, each of at most `widest` keys (a wider change is kept
// as unknown).
class KeyHistory {
public:
  static constexpr std::size_t capacity = 256;
  static constexpr std::size_t widest = 8;

  // Null when the library or the server's extension is missing.
  static std::unique_ptr<KeyHistory> start(const std::string& display);
  ~KeyHistory();  // stops the thread and joins it
  KeyHistory(const KeyHistory&) = delete;
  KeyHistory& operator=(const KeyHistory&) = delete;

  // The core keysyms (first group: unshifted, shifted) that `code` had after
  // its change at server time `changed` (the last change of the key a window
  // saw before the key's event). None when that cannot be told for sure: the
  // change is not read yet, was read only after the key changed again, or
  // two changes of the key came in the same millisecond.
  std::optional<std::array<std::uint32_t, 2>> symbols(std::uint8_t code, std::uint32_t changed) const;

  struct Shared;

private:
  KeyHistory() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

} // namespace xshell::xkb
