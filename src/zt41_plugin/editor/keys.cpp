#include "zt41_plugin/editor/keys.hpp"

namespace zt41_plugin::editor {

presets::KeyEvent browser_key(const xshell::KeyEvent& event) {
  using Named = presets::KeyEvent::Named;
  presets::KeyEvent out;
  out.control = (event.modifiers & xshell::mods::control) != 0;
  out.meta = (event.modifiers & xshell::mods::meta) != 0;
  out.release = !event.down;
  if (!event.key.named) {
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

} // namespace zt41_plugin::editor
