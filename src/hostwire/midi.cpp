/*
 * Decodes one raw MIDI channel message into a typed event with its values divided down to floats,
 * or returns the status byte's upper four bits as the error.
 */
#include "hostwire/midi.hpp"

namespace hostwire::midi {

std::expected<NoteEvent, std::uint8_t> NoteEvent::from_midi(std::uint32_t timing,
                                                            std::span<const std::uint8_t> b) noexcept {
  if (b.empty()) return std::unexpected(std::uint8_t{0});
  const std::uint8_t kind = b[0] & 0xF0;
  const std::uint8_t channel = b[0] & 0x0F;
  if (b.size() == 1) return std::unexpected(kind);
  const float d1 = static_cast<float>(b[1]) / 127.0f;
  // These two kinds carry one data byte, so they must be handled before the three-byte length
  // check.
  if (kind == 0xC0) return NoteEvent(ProgramChange{timing, channel, b[1]});
  if (kind == 0xD0) return NoteEvent(ChannelPressure{timing, channel, d1});
  if (b.size() == 2) return std::unexpected(kind);
  const float d2 = static_cast<float>(b[2]) / 127.0f;
  switch (kind) {
  case 0x80: return NoteEvent(NoteOff{timing, std::nullopt, channel, b[1], d2});
  case 0x90:
    // MIDI senders may end a note with a zero-velocity note-on.
    if (b[2] == 0) return NoteEvent(NoteOff{timing, std::nullopt, channel, b[1], 0.0f});
    return NoteEvent(NoteOn{timing, std::nullopt, channel, b[1], d2});
  case 0xA0: return NoteEvent(KeyPressure{timing, std::nullopt, channel, b[1], d2});
  case 0xB0: return NoteEvent(ControlChange{timing, channel, b[1], d2});
  case 0xE0:
    // Low seven bits come first: bytes 0 and 64 give 8192 / 16383, just above 0.5.
    return NoteEvent(PitchBend{timing, channel,
                               static_cast<float>(b[1] + 128 * b[2]) / 16383.0f});
  default: break;
  }
  return std::unexpected(kind);
}

} // namespace hostwire::midi
