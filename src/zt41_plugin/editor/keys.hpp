#pragma once
// The window's key events as the drawer, the MIDI-learn list and the key-focus
// decision see them.
#include "xshell/events.hpp"
#include "zt41_plugin/presets_browser.hpp"

namespace zt41_plugin::editor {

class Editing;

// The key as the preset drawer and the MIDI-learn list take it: named keys
// they know, a typed text, or Other; Control and Meta, and whether it is a
// release.
presets::KeyEvent browser_key(const xshell::KeyEvent& event);

// Shift, Control, Alt, Meta, Caps Lock or Num Lock on their own.
bool is_modifier(const xshell::KeyEvent& event) noexcept;

// The key-focus decision: the editor takes the host's keys while a menu is
// open, a MIDI learn is armed, the drawer is open, a typed value is being
// entered or the release-notes view is open.
struct KeyFocus {
  bool menu_open = false;
  bool learn_armed = false;
  bool drawer_open = false;
  bool typing = false;
  bool notes_view = false;
};
bool wants_keys(const KeyFocus& focus) noexcept;

// The key-focus decision for the open editor.
bool wants_keys(const Editing& editing);

// A key for the open editor (the window's or the host's, twins removed): the
// release-notes view, then a typed value, the menus and MIDI-learn list, or
// the preset drawer. Answers whether it was handled.
bool key_input(Editing& editing, const xshell::KeyEvent& event);

} // namespace zt41_plugin::editor
