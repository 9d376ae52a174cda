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

// Which keys a reported change of the keyboard map may have changed.
struct MapChange {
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

// What each key meant after each change of the keyboard map, kept by a
// thread of its own on a connection of its own.
//
// A window thread reads its key events only between frames; by then a
// program that types by changing a spare key for each character (`xdotool
// type` does, taking the symbol away again some 6 ms later) may have
// changed the key again, and the map the window reads then is not the one
// the key was pressed in. This thread reads the map as soon as a change is
// reported, so it can still say what the key meant.
//
// Everything is matched by the server's order, never by time (changes and
// keys may share a millisecond):
// - One connection receives events and replies in the order the server made
//   them. For each change the history reads the changed keys at once; that
//   read holds for what follows the change exactly when no later change of
//   the same key reached the connection before the read's reply (an event
//   that came before the reply was made before the server answered the
//   read). A read answered only after a later change of the key holds from
//   that change on. After a change a key means what the last change of it
//   read, or nothing when that read did not hold. A change of every key (a
//   new keyboard) reads every key; keys no change has touched mean what the
//   whole map read when the history started.
// - The window's connection and the history's ask for the same change
//   reports, so from the moment both have asked they are sent the same
//   changes in the same order. The history marks that moment: once it has
//   asked, it changes a property of the window (`MARK`), and both
//   connections see that report in their order. The changes after the mark
//   are numbered from 1 on both sides; a key press that came after change n
//   (0: after the mark, before any change) was pressed in the map change n
//   left. The history takes nothing else of the window: its key events stay
//   the window's own to select or to leave to the window's parent.
//
// Bounded: the last `per_key` changes of each key.
class KeyHistory {
public:
  static constexpr std::size_t per_key = 64;
  // The property the history's mark changes (appending nothing to it).
  static constexpr std::string_view MARK = "_XSHELL_KEYMAP_MARK";

  // Starts keeping the history of the keyboard map for the presses of
  // `window`, which must exist and must not be mapped yet (no key can reach
  // it before the mark). Null when the library or the server's extension is
  // missing, or the server refuses.
  static std::unique_ptr<KeyHistory> start(const std::string& display, xcb_window_t window);
  ~KeyHistory();  // stops the thread, which ends on its own
  KeyHistory(const KeyHistory&) = delete;
  KeyHistory& operator=(const KeyHistory&) = delete;

  // The atom of `MARK`.
  xcb_atom_t mark() const noexcept;

  // The core keysyms (first group: unshifted, shifted) that key `code` had
  // after change `change` (counted from the mark). None when that cannot be
  // told for sure: the history has not read that change yet or no longer
  // keeps it, or the map the key had then could not be read before it
  // changed again.
  std::optional<std::array<std::uint32_t, 2>> symbols(std::uint64_t change, std::uint8_t code) const;

  // Whether the history has taken change `change` (or any after it), or
  // reads no more (its connection failed).
  bool reached(std::uint64_t change) const;

  struct Shared;

private:
  KeyHistory() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

} // namespace xshell::xkb
