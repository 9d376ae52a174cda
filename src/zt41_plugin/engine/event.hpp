#pragma once
// The engine event word: one 64-bit word per note or controller event, built
// by the plug-in core and read by `Engine::event`.
//
//   bits 0-7    kind (EventKind; 5 and above act as all sound off)
//   bits 8-15   key events: MIDI key (128 and above is ignored)
//   bit 16      key events: 1 key down, 0 key up
//   bits 32-63  bend and wheel: the value as a 32-bit float
#include <bit>
#include <cstdint>

namespace zt41_plugin::engine {

enum class EventKind : std::uint8_t {
  Key = 0,
  Bend = 1,             // -1..1
  Wheel = 2,            // 0..1
  ResetControllers = 3, // bend and wheel back to 0
  AllNotesOff = 4,
  AllSoundOff = 5,
};

struct Event {
  EventKind kind = EventKind::Key;
  std::uint32_t key = 0; // 0..255 as packed
  bool on = false;
  float value = 0.0f;
};

constexpr std::uint64_t key_event(std::uint32_t key, bool on) noexcept {
  return (std::uint64_t{key & 0xffu} << 8) | (on ? std::uint64_t{1} << 16 : 0);
}

constexpr std::uint64_t value_event(EventKind kind, float value) noexcept {
  return static_cast<std::uint64_t>(kind) | (std::uint64_t{std::bit_cast<std::uint32_t>(value)} << 32);
}

constexpr std::uint64_t plain_event(EventKind kind) noexcept { return static_cast<std::uint64_t>(kind); }

constexpr Event decode(std::uint64_t word) noexcept {
  const auto kind = static_cast<std::uint8_t>(word & 0xffu);
  Event e;
  e.kind = kind >= 5 ? EventKind::AllSoundOff : static_cast<EventKind>(kind);
  e.key = static_cast<std::uint32_t>((word >> 8) & 0xffu);
  e.on = ((word >> 16) & 1u) != 0;
  e.value = std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32));
  return e;
}

} // namespace zt41_plugin::engine
