/*
 * Routes each key to one part of the open editor, then works out afresh whether the editor wants
 * keys at all. `PanelWindow::key` brings the editor's size up to date, passes the key to
 * `key_input`, and refreshes the window and the key focus afterwards. `key_input` tries its
 * receivers in a fixed order, and the first that applies ends the search. The drawer and the
 * MIDI-learn list get the key in their own form through `browser_key`, while the notes view and
 * typed values read the shell's event directly.
 */
#include "zt41_plugin/editor/keys.hpp"

#include <atomic>

#include "hostwire/log.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/typed.hpp"

namespace zt41_plugin::editor {

presets::KeyEvent browser_key(const xshell::KeyEvent& event) {
  using Named = presets::KeyEvent::Named;
  presets::KeyEvent out;
  out.control = (event.modifiers & xshell::mods::control) != 0;
  out.meta = (event.modifiers & xshell::mods::meta) != 0;
  out.release = !event.down;
  if (!event.key.named) {
    // A key with neither a name nor text still goes on, as Other, so the receiver never sees an
    // event with both fields empty.
    if (event.key.text.empty()) out.named = Named::Other;
    else out.text = event.key.text;
    return out;
  }
  switch (*event.key.named) {
  case xshell::NamedKey::Enter: out.named = Named::Enter; break;
  case xshell::NamedKey::Tab: out.named = Named::Tab; break;
  case xshell::NamedKey::Down: out.named = Named::ArrowDown; break;
  case xshell::NamedKey::Up: out.named = Named::ArrowUp; break;
  case xshell::NamedKey::Left: out.named = Named::ArrowLeft; break;
  case xshell::NamedKey::Right: out.named = Named::ArrowRight; break;
  case xshell::NamedKey::End: out.named = Named::End; break;
  case xshell::NamedKey::Home: out.named = Named::Home; break;
  case xshell::NamedKey::Backspace: out.named = Named::Backspace; break;
  case xshell::NamedKey::Delete: out.named = Named::Delete; break;
  case xshell::NamedKey::Escape: out.named = Named::Escape; break;
  case xshell::NamedKey::PageDown: out.named = Named::PageDown; break;
  case xshell::NamedKey::PageUp: out.named = Named::PageUp; break;
  // Names the drawer has no counterpart for, such as Shift or Caps Lock, end up here.
  default: out.named = Named::Other; break;
  }
  return out;
}

bool is_modifier(const xshell::KeyEvent& event) noexcept {
  if (!event.key.named) return false;
  switch (*event.key.named) {
  case xshell::NamedKey::Shift:
  case xshell::NamedKey::Control:
  case xshell::NamedKey::Alt:
  case xshell::NamedKey::Meta:
  case xshell::NamedKey::CapsLock:
  case xshell::NamedKey::NumLock: return true;
  default: return false;
  }
}

bool wants_keys(const KeyFocus& f) noexcept {
  return f.menu_open || f.learn_armed || f.drawer_open || f.typing || f.notes_view;
}

bool wants_keys(const Editing& e) {
  return wants_keys(KeyFocus{e.learning.menu.has_value(), e.params->midi_map->learning().has_value(),
                             e.browser.is_open(), e.typed.has_value(), e.notes_view.has_value()});
}

namespace {

// Matches presses and releases alike; a caller that means a press must check `down` itself.
bool is(const xshell::KeyEvent& event, xshell::NamedKey key) noexcept {
  return event.key.named && *event.key.named == key;
}

// The release-notes view: Enter and Escape close it, the arrows, pages, Home
// and End move it.
void notes_key(Editing& e, const xshell::KeyEvent& event) {
  if (!event.down || !event.key.named) return;
  auto& view = *e.notes_view;
  switch (*event.key.named) {
  case xshell::NamedKey::Enter:
  // The reset destroys the object `view` refers to, so nothing after this switch may use `view`.
  case xshell::NamedKey::Escape: e.notes_view.reset(); break;
  case xshell::NamedKey::Down: view.scroll(1); break;
  case xshell::NamedKey::Up: view.scroll(-1); break;
  case xshell::NamedKey::PageDown: view.page(1); break;
  case xshell::NamedKey::PageUp: view.page(-1); break;
  // Scrolling back by the current first position reaches the top: at 12 this is scroll(-12). The
  // cast comes before the minus so that the negation is done on a signed value.
  case xshell::NamedKey::Home: view.scroll(-static_cast<std::int64_t>(view.first())); break;
  case xshell::NamedKey::End: view.end(); break;
  default: break;
  }
}

} // namespace

bool key_input(Editing& e, const xshell::KeyEvent& event) {
  // A key whose meaning the window could not read (the keyboard map changed
  // under it) is taken and ignored: nothing it would reach changes, rather
  // than a name or value being changed by some other meaning of the key.
  if (event.unreadable) {
    static std::atomic<bool> told{false};
    // `down` is tested first, so a release does not use up the single warning. The flag is static
    // and therefore shared by all editors in the process, and `exchange` lets just one caller log.
    if (event.down && !told.exchange(true))
      hostwire::log::warn("zt41_plugin::editor: a key typed while the keyboard map changed could not be read; "
                          "it was ignored");
    return true;
  }
  // 1. The release-notes view takes every key.
  if (e.notes_view) {
    notes_key(e, event);
    e.composed.reset();
    return true;
  }
  learn::MidiMap& map = *e.params->midi_map;
  // 2. Menus, the MIDI-learn list and the drawer.
  if (!e.typed || !e.typed_target) {
    const bool escape = event.down && is(event, xshell::NamedKey::Escape);
    // One Escape undoes one layer: an open menu goes first, and an armed learn is cancelled only
    // by a later press. Other keys pass an open menu by and go on to the list or drawer.
    if (escape && e.learning.menu) {
      e.learning.close_menu();
      return true;
    }
    if (e.browser.is_open() && e.learning.list_shown) {
      bool show_presets = false;
      const bool handled = e.learning.list_key(map, browser_key(event), show_presets);
      // The list only reports the wish to return to the presets through this flag; the switch is
      // made here, after its key handling has finished.
      if (show_presets) {
        e.learning.list_shown = false;
        e.follow_drawer();
      }
      return handled;
    }
    if (escape && map.learning()) {
      e.learning.cancel(map);
      return true;
    }
    // Running gestures are ended before the drawer acts on the press. Releases and lone modifiers
    // leave them running, so holding Shift during a drag does not break it off.
    if (event.down && !is_modifier(event) && e.browser.is_open()) e.end_gestures();
    const bool handled = e.browser.key(browser_key(event), *e.params, *e.watched);
    // Called even when the key was not handled, so the editor's view of the drawer is brought up
    // to date after every key it was given.
    e.follow_drawer();
    return handled;
  }
  // 3. A typed value: key ups are taken and ignored.
  if (!event.down) return true;
  switch (typed_key(*e.typed, *e.typed_target, event)) {
  case TypedStep::Typing: break;
  case TypedStep::Dropped:
    e.typed.reset();
    e.typed_target.reset();
    break;
  case TypedStep::Apply: {
    // Text and target are taken out before both fields are cleared, so the entry is already over
    // when `apply_typed` runs and it works on locals rather than on the emptied fields.
    const std::string text = std::move(*e.typed);
    const std::uint8_t target = *e.typed_target;
    e.typed.reset();
    e.typed_target.reset();
    apply_typed(*e.params, e.freq_knobs, *e.watched, target, text);
    break;
  }
  }
  return true;
}

bool PanelWindow::key(xshell::Window& window, const xshell::KeyEvent& event) {
  editing.reconcile_resize();
  const bool handled = key_input(editing, event);
  follow(window);
  // This must come after `key_input`, because the key may have opened or closed something that
  // wants keys. If Escape closes the notes view and nothing else is open, `wanted` turns false and
  // both the host link and the window are told so at once.
  keyboard(window);
  return handled;
}

// The host's keys (the VST3 view's) and the window's own follow one decision.
void PanelWindow::keyboard(xshell::Window& window) {
  const bool wanted = wants_keys(editing);
  editing.link->want_keys(wanted);
  window.want_keys(wanted);
}

} // namespace zt41_plugin::editor
