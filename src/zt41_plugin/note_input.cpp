// Note input of the plug-in object: host events, the on-screen note queue and
// the editor's panic, turned into engine event words. Audio thread only.
#include <algorithm>

#include "zt41_plugin/learn_target.hpp"
#include "zt41_plugin/zt41.hpp"

namespace zt41_plugin {
namespace {

using local_notes::EventKind;
using local_notes::plain_event;
namespace midi = hostwire::midi;

// Controllers that are never learned: bank select, modulation wheel, data
// entry, the (N)RPN set and the channel mode messages.
bool reserved(std::uint8_t cc) noexcept {
  return cc == 0 || cc == 1 || cc == 6 || cc == 32 || cc == 38 || (cc >= 96 && cc <= 101) || cc >= 120;
}

} // namespace

void Zt41::send(std::uint64_t word) noexcept {
  if (keeping_) kept_.take(word);
  else engine.event(word);
}

void Kept::take(std::uint64_t word) noexcept {
  const auto kind = static_cast<EventKind>(word & 0xff);
  const auto drop = [&](std::uint8_t key) {
    const auto at = std::find(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_), key);
    if (at == keys_.begin() + static_cast<std::ptrdiff_t>(count_)) return false;
    std::copy(at + 1, keys_.begin() + static_cast<std::ptrdiff_t>(count_), at);
    --count_;
    return true;
  };
  switch (kind) {
  case EventKind::Key: {
    const auto key = static_cast<std::uint8_t>((word >> 8) & 0xff);
    if (key > 127) return;
    const bool on = ((word >> 16) & 1) != 0;
    const std::uint64_t bit = std::uint64_t{1} << (key % 64);
    (void)drop(key);
    if (on) {
      keys_[count_++] = key; // at most 128 distinct keys: always room
      released_[key / 64] &= ~bit;
    } else {
      // The engine may hold the key from before the preparation.
      released_[key / 64] |= bit;
    }
    return;
  }
  case EventKind::PitchBend: bend_ = word; return;
  case EventKind::ModWheel: wheel_ = word; return;
  case EventKind::ResetControllers:
    bend_.reset();
    wheel_.reset();
    reset_ = true;
    return;
  case EventKind::AllNotesOff:
  case EventKind::AllSoundOff:
    // Every key ends, those the engine held from before included.
    count_ = 0;
    released_ = {};
    if (ends_ != plain_event(EventKind::AllSoundOff)) ends_ = word;
    return;
  }
  // A word of no known kind says nothing to keep.
}

void Kept::deliver(engine::Engine& engine) noexcept {
  if (ends_ != 0) engine.event(ends_);
  for (unsigned k = 0; k < 128; ++k) {
    if ((released_[k / 64] >> (k % 64) & 1) != 0) engine.event(local_notes::key_event(static_cast<std::uint8_t>(k), false));
  }
  if (reset_) engine.event(plain_event(EventKind::ResetControllers));
  if (bend_) engine.event(*bend_);
  if (wheel_) engine.event(*wheel_);
  for (std::size_t i = 0; i < count_; ++i) engine.event(local_notes::key_event(keys_[i], true));
  clear();
}

bool Zt41::midi(const midi::NoteEvent& event, hostwire::context::process::ProcessContext& context) noexcept {
  if (const auto* e = event.get_if<midi::NoteOn>()) {
    if (sources.physical(e->channel, e->note, true)) send(local_notes::key_event(e->note, true));
    return false;
  }
  const auto release = [&](std::uint8_t channel, std::uint8_t note) {
    if (sources.physical(channel, note, false)) send(local_notes::key_event(note, false));
    return false;
  };
  if (const auto* e = event.get_if<midi::NoteOff>()) return release(e->channel, e->note);
  if (const auto* e = event.get_if<midi::NoteChoke>()) return release(e->channel, e->note);
  if (const auto* e = event.get_if<midi::PitchBend>()) {
    send(local_notes::bend_event(e->value));
    return false;
  }
  const auto* cc = event.get_if<midi::ControlChange>();
  if (cc == nullptr) return false;

  if (reserved(cc->cc)) {
    params_->midi_map->refuse(cc->cc);
    switch (cc->cc) {
    case 1: send(local_notes::wheel_event(cc->value)); break;
    case 121: send(plain_event(EventKind::ResetControllers)); break;
    case 123:
      new_generation();
      send(plain_event(EventKind::AllNotesOff));
      break;
    case 120:
      new_generation();
      send(plain_event(EventKind::AllSoundOff));
      break;
    default: break;
    }
    return false;
  }

  const learn::Incoming in = params_->midi_map->incoming(cc->channel, cc->cc);
  if (in.action != learn::Incoming::Action::Mapped) return false;
  const std::size_t k = in.knob;
  const auto target = learn::target(*params_, k);
  if (!target) return false;
  const float normalized = learn::normalized_for(*params_, k, *target, local_notes::cc_byte(cc->value));
  if (target->at(normalized)) return false;

  if (hostwire::params::FloatParam* p = learn::knob_param(*params_, k)) {
    const float from = snapshot::GlideReader{glides, glide_count}(*p);
    context.set_parameter_normalized(p, cc->timing, normalized);
    snapshot::CcGlide& slot = glides[k];
    if (!slot.active) ++glide_count;
    slot = {true, p, from, snapshot::plain_value(*p), 0, std::max<std::uint32_t>(samples_per_10ms, 1)};
    return true;
  }
  context.set_parameter_normalized(target->ptr(), cc->timing, normalized);
  return true;
}

void Zt41::local_reset() noexcept {
  const std::uint64_t requests = notes_->reset_requests.load(std::memory_order_acquire);
  if (requests != seen_reset) {
    sources.clear();
    stamp = local_notes::stamp_of(notes_->generation.load(std::memory_order_acquire));
    notes_->publish_held({0, 0});
    send(plain_event(EventKind::AllSoundOff));
    send(plain_event(EventKind::ResetControllers));
    seen_reset = requests;
  }
  const std::uint64_t now = local_notes::stamp_of(notes_->generation.load(std::memory_order_acquire));
  if (now != stamp) {
    stamp = now;
    for (unsigned note = 0; note < 128; ++note) {
      const auto n = static_cast<std::uint8_t>(note);
      if (sources.local_held(n) && sources.drop_local(n)) send(local_notes::key_event(n, false));
    }
  }
}

void Zt41::local_events() noexcept {
  // The editor releases its notes by raising the generation (and asks for a
  // panic) without necessarily pushing a word after it: both are acted on
  // every block, or a note held on screen would sound until the next word.
  local_reset();
  for (std::uint64_t i = 0; i < local_notes::LocalNotes::CAPACITY; ++i) {
    const auto word = notes_->queue.try_pop();
    if (!word) return;
    local_reset();
    if (local_notes::word_stamp(*word) != stamp) continue;
    const std::uint8_t note = local_notes::word_note(*word);
    const bool on = local_notes::word_on(*word);
    if (sources.local(note, on)) send(local_notes::key_event(note, on));
  }
}

} // namespace zt41_plugin
