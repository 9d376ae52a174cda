#pragma once
// The user's keyboard layouts, read through the X keyboard extension with
// libxkbcommon when the desktop has it. The library is loaded at run time
// (libxkbcommon.so.0 and libxkbcommon-x11.so.0), so the editor still opens on
// a system without it: there the shell falls back to the core keyboard map's
// first group. Window thread only, like the connection it reads.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "xshell/events.hpp"

namespace xshell::xkb {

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
  // layout group in bits 13-14 of their state) and reads the core keyboard's
  // keymap. Called again after the server reports a new keyboard mapping.
  static Layouts from_server(xcb_connection_t* connection);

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

} // namespace xshell::xkb
