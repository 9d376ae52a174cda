#pragma once
// Note, note-expression and MIDI channel events as the format wrappers hand
// them to the plug-in. Every variant carries `timing`: the sample offset from
// the first sample of the current sub-block.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

namespace hostwire::midi {

using VoiceId = std::optional<std::int32_t>;

struct NoteOn { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float velocity; };
struct NoteOff { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float velocity; };
struct NoteChoke { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; };
// Plug-in to host only: one of the plug-in's voices has finished.
struct VoiceEnded { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; };
struct VoiceModulation { std::uint32_t timing; std::int32_t voice_id; std::uint32_t modulation_id; float normalized_offset; };
struct ModulationTargetValue { std::uint32_t timing; std::uint32_t modulation_id; float normalized_value; };
struct KeyPressure { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float pressure; };
struct NoteVolume { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float gain; };
struct NotePan { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float pan; };
struct NoteTuning { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float tuning; };
struct NoteVibrato { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float vibrato; };
struct NoteExpression { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float expression; };
struct NoteBrightness { std::uint32_t timing; VoiceId voice_id; std::uint8_t channel; std::uint8_t note; float brightness; };
struct ChannelPressure { std::uint32_t timing; std::uint8_t channel; float pressure; };
// value 0..1; the centre 8192 gives 8192 / 16383.
struct PitchBend { std::uint32_t timing; std::uint8_t channel; float value; };
struct ControlChange { std::uint32_t timing; std::uint8_t channel; std::uint8_t cc; float value; };
struct ProgramChange { std::uint32_t timing; std::uint8_t channel; std::uint8_t program; };

// One event: a small plain record, so wrappers can keep fixed-capacity queues.
struct NoteEvent {
  using Variant = std::variant<NoteOn, NoteOff, NoteChoke, VoiceEnded, VoiceModulation,
                               ModulationTargetValue, KeyPressure, NoteVolume, NotePan,
                               NoteTuning, NoteVibrato, NoteExpression, NoteBrightness,
                               ChannelPressure, PitchBend, ControlChange, ProgramChange>;
  Variant event;

  template <class T>
  NoteEvent(T e) noexcept : event(e) {}

  std::uint32_t timing() const noexcept {
    return std::visit([](const auto& e) { return e.timing; }, event);
  }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&event); }

  // Translates 1 to 3 raw MIDI bytes (longer runs are read from their first 3).
  // A message it does not translate is rejected with its status nibble (status
  // byte AND 0xF0; 0 for no bytes). Data bytes are used as they come.
  static std::expected<NoteEvent, std::uint8_t> from_midi(std::uint32_t timing,
                                                          std::span<const std::uint8_t> bytes) noexcept;
};

} // namespace hostwire::midi
