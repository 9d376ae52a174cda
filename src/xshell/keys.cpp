/*
 * Turns X keysyms and event state masks into the shell's keys and modifier bits, in steps that
 * feed each other. The state mask becomes modifier bits, those bits pick one keysym from a
 * keycode's list, and that keysym becomes a named key, typed text or an empty key. No state is
 * kept between calls.
 */
#include "xshell/keys.hpp"

#include <string>
#include <utility>

#include "kelmer_materials/utf8.hpp"

namespace xshell::keys {
namespace {

// Several keysyms may share a name: 0xff0d and 0xff8d both give Enter, so the keypad's keys act as
// the main ones.
constexpr std::pair<std::uint32_t, NamedKey> named_syms[] = {
    {0xff0d, NamedKey::Enter},    {0xff8d, NamedKey::Enter},     {0xff1b, NamedKey::Escape},
    {0xff08, NamedKey::Backspace}, {0xff09, NamedKey::Tab},      {0xfe20, NamedKey::Tab},
    {0xff89, NamedKey::Tab},      {0xffff, NamedKey::Delete},    {0xff9f, NamedKey::Delete},
    {0xff63, NamedKey::Insert},   {0xff9e, NamedKey::Insert},    {0xff51, NamedKey::Left},
    {0xff96, NamedKey::Left},     {0xff52, NamedKey::Up},        {0xff97, NamedKey::Up},
    {0xff53, NamedKey::Right},    {0xff98, NamedKey::Right},     {0xff54, NamedKey::Down},
    {0xff99, NamedKey::Down},     {0xff50, NamedKey::Home},      {0xff95, NamedKey::Home},
    {0xff57, NamedKey::End},      {0xff9c, NamedKey::End},       {0xff55, NamedKey::PageUp},
    {0xff9a, NamedKey::PageUp},   {0xff56, NamedKey::PageDown},  {0xff9b, NamedKey::PageDown},
    {0xffe1, NamedKey::Shift},    {0xffe2, NamedKey::Shift},     {0xffe3, NamedKey::Control},
    {0xffe4, NamedKey::Control},  {0xffe9, NamedKey::Alt},       {0xffea, NamedKey::Alt},
    {0xfe03, NamedKey::Alt},      {0xffe7, NamedKey::Meta},      {0xffe8, NamedKey::Meta},
    {0xffeb, NamedKey::Meta},     {0xffec, NamedKey::Meta},      {0xffe5, NamedKey::CapsLock},
    {0xff7f, NamedKey::NumLock},  {0xffbe, NamedKey::F1},        {0xffbf, NamedKey::F2},
    {0xffc0, NamedKey::F3},       {0xffc1, NamedKey::F4},        {0xffc2, NamedKey::F5},
    {0xffc3, NamedKey::F6},       {0xffc4, NamedKey::F7},        {0xffc5, NamedKey::F8},
    {0xffc6, NamedKey::F9},       {0xffc7, NamedKey::F10},       {0xffc8, NamedKey::F11},
    {0xffc9, NamedKey::F12},
};

bool is_keypad(std::uint32_t sym) noexcept { return sym >= 0xff80 && sym <= 0xffbd; }

// The character a keysym types, or 0.
char32_t character(std::uint32_t sym) noexcept {
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return sym;
  // Unicode keysyms are the code point plus 0x01000000: 0x010020ac gives 0x20ac, the euro sign.
  if (sym >= 0x01000100 && sym <= 0x0110ffff) {
    const char32_t c = sym - 0x01000000;
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    // Surrogates are no characters and have no UTF-8 form, so they type nothing.
    const bool surrogate = c >= 0xd800 && c <= 0xdfff;
    return control || surrogate ? 0 : c;
  }
  // Keypad digits are consecutive: 0xffb5 is 5 past 0xffb0 and gives '5'.
  if (sym >= 0xffb0 && sym <= 0xffb9) return U'0' + (sym - 0xffb0);
  switch (sym) {
    case 0xff80: return U' ';
    case 0xffaa: return U'*';
    case 0xffab: return U'+';
    case 0xffad: return U'-';
    case 0xffae: return U'.';
    case 0xffaf: return U'/';
    case 0xffbd: return U'=';
    default: return 0;
  }
}

} // namespace

std::uint8_t modifiers_from_state(std::uint16_t state) noexcept {
  std::uint8_t m = 0;
  if (state & 0x01) m |= mods::shift;      // ShiftMask
  if (state & 0x02) m |= mods::caps_lock;  // LockMask
  if (state & 0x04) m |= mods::control;    // ControlMask
  if (state & 0x08) m |= mods::alt;        // Mod1Mask
  if (state & 0x10) m |= mods::num_lock;   // Mod2Mask
  if (state & 0x40) m |= mods::meta;       // Mod4Mask
  return m;
}

std::uint32_t choose_keysym(std::span<const std::uint32_t> syms, std::uint8_t modifiers) noexcept {
  const std::uint32_t lower = syms.size() > 0 ? syms[0] : 0;
  std::uint32_t upper = syms.size() > 1 ? syms[1] : 0;
  const bool shift = (modifiers & mods::shift) != 0;
  // The keypad's digit is the shifted keysym, so Num Lock picks it and Shift undoes that: {0xff95,
  // 0xffb7} gives 7 with Num Lock, Home with Shift added.
  if ((modifiers & mods::num_lock) && is_keypad(upper)) return shift ? lower : upper;
  const bool letter = (lower >= 'a' && lower <= 'z');
  // Without a shifted keysym, a letter gets its capital (0x61 becomes 0x41) and other keys repeat
  // the unshifted one, so Shift never loses the symbol.
  if (upper == 0) upper = letter ? lower - 0x20 : lower;
  const bool caps = (modifiers & mods::caps_lock) != 0 && letter;
  // Shift and Caps Lock cancel out on a letter: both together give the lower case.
  return (shift != caps) ? upper : lower;
}

Key key_from_keysym(std::uint32_t keysym) {
  for (const auto& [sym, name] : named_syms)
    if (sym == keysym) return {name, {}};
  // A result of 0 means no text, and the key stays empty.
  if (const char32_t c = character(keysym)) {
    Key key;
    kelmer_materials::utf8::append(key.text, c);
    return key;
  }
  return {};
}

} // namespace xshell::keys
