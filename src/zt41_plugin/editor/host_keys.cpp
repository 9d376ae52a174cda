/*
 * Turns a host's key event into one of the window shell's and passes it between threads through a
 * bounded queue. `offer` counts the event, leaves at once unless keys are wanted, translates, and
 * takes the mutex just to append. `take` empties the queue under the same mutex, while the counter
 * and flags are atomics outside it.
 */
#include "zt41_plugin/editor/host_keys.hpp"

#include <utility>

#include "kelmer_materials/utf8.hpp"

namespace zt41_plugin::editor {

namespace {

using xshell::NamedKey;

std::optional<NamedKey> named_code(std::int16_t code) noexcept {
  switch (code) {
    case 1: return NamedKey::Backspace;
    case 2: return NamedKey::Tab;
    case 4:
    case 19: return NamedKey::Enter;
    case 6: return NamedKey::Escape;
    case 9: return NamedKey::End;
    case 10: return NamedKey::Home;
    case 11: return NamedKey::Left;
    case 12: return NamedKey::Up;
    case 13: return NamedKey::Right;
    case 14: return NamedKey::Down;
    case 15: return NamedKey::PageUp;
    case 16: return NamedKey::PageDown;
    case 22: return NamedKey::Delete;
    case 54: return NamedKey::Shift;
    case 55: return NamedKey::Control;
    case 56: return NamedKey::Alt;
    default: return std::nullopt;
  }
}

// The text of a key whose character is a control character: space, minus,
// point and the keypad digits by their codes.
std::optional<std::string> code_text(std::int16_t code) {
  if (code == 7) return " ";
  if (code == 37) return "-";
  if (code == 38) return ".";
  // Codes 24 to 33 run in digit order, so 27 gives '0' + 3, the text "3".
  if (code >= 24 && code <= 33) return std::string(1, static_cast<char>('0' + (code - 24)));
  return std::nullopt;
}

// Zero and negative values count as control characters too, so an event without a usable character
// falls through to its key code.
bool control_character(std::int32_t c) noexcept { return c < 32 || (c >= 127 && c <= 159); }

} // namespace

std::optional<xshell::KeyEvent> host_key_event(const hostwire::editor::HostKeyEvent& event) {
  xshell::KeyEvent key;
  // The named code is tried first and wins over any character sent with it.
  if (auto named = named_code(event.key_code)) {
    key.key.named = *named;
  } else if (!control_character(event.character) && event.character <= 0x10FFFF &&
             !(event.character >= 0xD800 && event.character <= 0xDFFF)) {
    // Surrogates and values above 0x10FFFF are kept out here because they are not characters UTF-8
    // can encode.
    kelmer_materials::utf8::append(key.key.text, static_cast<char32_t>(event.character));
  } else if (auto text = code_text(event.key_code)) {
    key.key.text = std::move(*text);
  } else {
    return std::nullopt;
  }
  // The bits are tested one by one, so 5 (1 + 4) sets shift and control.
  const auto m = static_cast<std::uint16_t>(event.modifiers);
  if (m & 1) key.modifiers |= xshell::mods::shift;
  if (m & 2) key.modifiers |= xshell::mods::alt;
  if (m & 4) key.modifiers |= xshell::mods::control;
  if (m & 8) key.modifiers |= xshell::mods::meta;
  key.down = event.down;
  key.code = 0;
  key.repeat = false;
  return key;
}

bool HostKeys::offer(const hostwire::editor::HostKeyEvent& event) {
  offers.fetch_add(1);
  if (!wanted.load()) return false;
  auto key = host_key_event(event);
  if (!key) return true;
  std::lock_guard lock(mutex_);
  if (keys_.size() >= HOST_KEYS_CAPACITY) {
    // The newest key is the one dropped; the 64 already queued keep their order.
    overflow.store(true);
    return true;
  }
  keys_.push_back(std::move(*key));
  return true;
}

std::vector<xshell::KeyEvent> HostKeys::take() {
  std::vector<xshell::KeyEvent> taken;
  std::lock_guard lock(mutex_);
  // Swapping with an empty vector keeps the lock short, since no key is copied while `offer` may
  // be waiting.
  taken.swap(keys_);
  return taken;
}

} // namespace zt41_plugin::editor
