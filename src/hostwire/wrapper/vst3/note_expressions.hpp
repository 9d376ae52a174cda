#pragma once
// Note expressions arrive with a note id only; the controller remembers the
// key and channel of the last 32 host note-ons so that an expression can name
// its note. Audio thread only; no allocation.
#include "hostwire/midi.hpp"
#include "hostwire/wrapper/vst3/abi.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace hostwire::wrapper::vst3 {

class NoteExpressionController {
public:
  static constexpr std::size_t kSlots = 32;

  // Records a host note-on (its note id may be -1), overwriting the oldest slot.
  void record_note_on(std::int32_t note_id, std::uint8_t key, std::uint8_t channel) noexcept {
    slots_[next_] = Slot{note_id, key, channel, true};
    next_ = (next_ + 1) % kSlots;
  }

  // The event for a note-expression value, or nothing when no remembered note
  // has that id or the type is not one the plug-in takes. An empty slot never
  // matches, and a reused note id finds its newest note. A non-finite value
  // counts as 0.
  std::optional<midi::NoteEvent> translate_event(std::uint32_t timing,
                                                 const abi::NoteExpressionValueEvent& e) const noexcept {
    const Slot* slot = nullptr;
    for (std::size_t k = 1; k <= kSlots && slot == nullptr; ++k) {
      const Slot& s = slots_[(next_ + kSlots - k) % kSlots];
      if (s.used && s.note_id == e.noteId) slot = &s;
    }
    if (slot == nullptr) return std::nullopt;
    const double v = std::isfinite(e.value) ? e.value : 0.0;
    const auto f = [](double x) { return static_cast<float>(std::fmax(std::fmin(x, 3.0e38), -3.0e38)); };
    const midi::VoiceId id = e.noteId;
    switch (e.typeId) {
    case abi::kVolumeTypeID: return midi::NoteVolume{timing, id, slot->channel, slot->key, f(v * 4.0)};
    case abi::kPanTypeID: return midi::NotePan{timing, id, slot->channel, slot->key, f(v * 2.0 - 1.0)};
    case abi::kTuningTypeID: return midi::NoteTuning{timing, id, slot->channel, slot->key, f((v - 0.5) * 240.0)};
    case abi::kVibratoTypeID: return midi::NoteVibrato{timing, id, slot->channel, slot->key, f(v)};
    case abi::kExpressionTypeID: return midi::NoteExpression{timing, id, slot->channel, slot->key, f(v)};
    case abi::kBrightnessTypeID: return midi::NoteBrightness{timing, id, slot->channel, slot->key, f(v)};
    default: return std::nullopt;
    }
  }

private:
  struct Slot {
    std::int32_t note_id = 0;
    std::uint8_t key = 0;
    std::uint8_t channel = 0;
    bool used = false;
  };
  std::array<Slot, kSlots> slots_{};
  std::size_t next_ = 0;
};

} // namespace hostwire::wrapper::vst3
