#pragma once
// Note input: which source holds which note, the on-screen note queue shared
// with the editor, and the 64-bit event words the engine takes.
//
// A note sounds as long as any source holds it: each MIDI channel of the host
// and the editor's on-screen keyboard keep their own flags, and a release
// reaches the engine only when no other source still holds the note.
//
// Threads: `Sources` lives on the audio thread. `LocalNotes` is shared: the
// editor pushes words and bumps `generation` and `reset_requests`; the audio
// thread pops, bumps `generation` too and publishes `held`. Nothing here
// allocates after construction or locks.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

#include "kelmer_queue/atomic_queue.hpp"

namespace zt41_plugin::local_notes {

// ---- engine event words (byte 0 the kind) ----------------------------------
enum class EventKind : std::uint8_t {
  Key = 0,             // bits 8-15 note, bit 16 on
  PitchBend = 1,       // bits 32-63 the f32 bend -1..1
  ModWheel = 2,        // bits 32-63 the f32 wheel 0..1
  ResetControllers = 3,
  AllNotesOff = 4,
  AllSoundOff = 5,
};

constexpr std::uint64_t key_event(std::uint8_t note, bool on) noexcept {
  return static_cast<std::uint64_t>(EventKind::Key) | (std::uint64_t{note} << 8) |
         (std::uint64_t{on} << 16);
}
// `value` is the host's 0..1 bend; the engine takes 2 value - 1.
constexpr std::uint64_t bend_event(float value) noexcept {
  return static_cast<std::uint64_t>(EventKind::PitchBend) |
         (std::uint64_t{std::bit_cast<std::uint32_t>(2.0f * value - 1.0f)} << 32);
}
constexpr std::uint64_t wheel_event(float value) noexcept {
  return static_cast<std::uint64_t>(EventKind::ModWheel) |
         (std::uint64_t{std::bit_cast<std::uint32_t>(value)} << 32);
}
constexpr std::uint64_t plain_event(EventKind kind) noexcept { return static_cast<std::uint64_t>(kind); }

// A controller's 0..1 value as its 7-bit byte: round(clamp(v, 0, 1) x 127),
// halves away from zero; NaN gives 0.
std::uint8_t cc_byte(float value) noexcept;

// ---- on-screen note words ----------------------------------------------------
// Bits 0-6 note, bit 7 on, bit 8 always 1, bits 9-63 the stamp.
inline constexpr std::uint64_t STAMP_MASK = (std::uint64_t{1} << 55) - 1;

// The stamp of a generation count: its low 55 bits.
constexpr std::uint64_t stamp_of(std::uint64_t generation) noexcept { return generation & STAMP_MASK; }

constexpr std::uint64_t note_word(std::uint8_t note, bool on, std::uint64_t generation) noexcept {
  return (std::uint64_t{note} & 0x7f) | (std::uint64_t{on} << 7) | (std::uint64_t{1} << 8) |
         (stamp_of(generation) << 9);
}
constexpr std::uint8_t word_note(std::uint64_t word) noexcept { return static_cast<std::uint8_t>(word & 0x7f); }
constexpr bool word_on(std::uint64_t word) noexcept { return ((word >> 7) & 1) != 0; }
constexpr std::uint64_t word_stamp(std::uint64_t word) noexcept { return word >> 9; }

// ---- held-note record of every source ------------------------------------------
class Sources {
public:
  // A host key event on `channel` (0..15): whether the engine must hear it.
  // Every press is heard; a release only when no source still holds the
  // note. Channels above 15 and notes above 127 are ignored (false).
  bool physical(std::uint8_t channel, std::uint8_t note, bool on) noexcept;
  // The same for the editor's keyboard; a repeated press or release of the
  // editor's own state is dropped.
  bool local(std::uint8_t note, bool on) noexcept;

  bool local_held(std::uint8_t note) const noexcept { return note < 128 && local_[note] != 0; }
  bool channel_held(std::uint8_t note) const noexcept;
  // Bit (note mod 64) of word (note div 64): held by any source.
  const std::array<std::uint64_t, 2>& merged() const noexcept { return merged_; }
  // Ends the editor's hold on `note`; true when that released the note
  // altogether (no channel holds it), so the engine must hear a release.
  bool drop_local(std::uint8_t note) noexcept;
  // Forgets every source's notes.
  void clear() noexcept;

private:
  void set_merged(std::uint8_t note, bool held) noexcept;

  std::array<std::uint8_t, 16 * 128> channels_{};
  std::array<std::uint8_t, 128> local_{};
  std::array<std::uint64_t, 2> merged_{};
};

// ---- the record shared with the editor -------------------------------------------
struct LocalNotes {
  static constexpr std::uint64_t CAPACITY = 256;

  LocalNotes() : queue(CAPACITY) {}
  LocalNotes(const LocalNotes&) = delete;
  LocalNotes& operator=(const LocalNotes&) = delete;

  kelmer_queue::AtomicQueue queue;            // on-screen note words
  std::atomic<std::uint64_t> generation{0};   // a bump cancels every on-screen note
  std::atomic<std::uint64_t> reset_requests{0};  // a new value asks for a panic
  std::array<std::atomic<std::uint64_t>, 2> held{};  // the merged set after each block

  void publish_held(const std::array<std::uint64_t, 2>& merged) noexcept {
    held[0].store(merged[0], std::memory_order_relaxed);
    held[1].store(merged[1], std::memory_order_relaxed);
  }
};

} // namespace zt41_plugin::local_notes
