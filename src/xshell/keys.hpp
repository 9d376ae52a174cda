#pragma once
// From X keysyms and event states to the shell's keys and modifier bits.
// Pure functions: the shell feeds them from the server's keyboard map.
#include <cstdint>
#include <span>

#include "xshell/events.hpp"

namespace xshell::keys {

// The modifier bits of an X event's state mask (Mod1 is Alt, Mod4 the
// "super" key reported as Meta, Mod2 Num Lock).
std::uint8_t modifiers_from_state(std::uint16_t state) noexcept;

// The keysym a key types with `modifiers`, from the keysyms of its keycode in
// the core keyboard map (first group: unshifted, shifted). 0 = no symbol.
std::uint32_t choose_keysym(std::span<const std::uint32_t> syms, std::uint8_t modifiers) noexcept;

// A keysym as a named key, or as the text it types; an empty key when it is
// neither (dead keys, unknown function keys, control characters).
Key key_from_keysym(std::uint32_t keysym);

} // namespace xshell::keys
