// Lanes and note allocation: the event word, MONO and UNISON key delivery,
// POLY lane choice, and the catch-up of a locked lane.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {

void Slot::queue(std::uint32_t k, bool on) noexcept {
  if (pending_count < QUEUE) {
    pending[pending_count++] = {k, on};
    return;
  }
  if (k > 127) return;
  // The queue was filled before this event, so the last event for a key decides: a key-down clears
  // the mark, or deliver would lift a key that is pressed again.
  if (on) lost_ups.remove(k);
  else lost_ups.add(k);
}

// The caller must hold the lane's lock. Marks arise only while the queue is full, so they are
// newer than the queued notes and go last.
void Slot::deliver(Playing& lane) noexcept {
  for (std::size_t i = 0; i < pending_count; ++i) lane.note(pending[i].key, pending[i].on);
  pending_count = 0;
  if (lost_ups.empty()) return;
  for (unsigned k = 0; k < 128; ++k) {
    if (lost_ups.has(k)) lane.note(k, false);
  }
  lost_ups = {};
}

// A voices setting below 2 counts as 2. With no lanes the result is still 1, so code that indexes
// lanes by it must cap it.
std::size_t Engine::unison_count() const noexcept {
  const std::uint64_t v = std::max<std::uint64_t>(controls.voices, 2);
  const std::uint64_t n = std::min<std::uint64_t>({v, lanes.size(), LANES});
  return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
}

// Unlike unison_count this gives 0 while there are no lanes, on which poly_on returns.
std::size_t Engine::poly_count() const noexcept {
  const std::uint64_t v = std::max<std::uint64_t>(controls.voices, 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>({v, lanes.size(), LANES}));
}

void Engine::event(std::uint64_t word) noexcept {
  wake();
  const Event e = decode(word);
  switch (e.kind) {
  case EventKind::Key:
    if (e.key > 127) return;
    if (e.on) held_keys.add(e.key);
    else held_keys.remove(e.key);
    // held_keys is already updated, so a key pressed before prepare is kept for press_held.
    if (lanes.empty()) return;
    if (!poly()) {
      one_note(e.key, e.on);
    } else if (e.on) {
      poly_on(e.key);
    } else {
      // Pressing a held key again takes a second lane, so a key-up must look at every lane.
      // sounding stays set until end_block finds the lane quiet.
      for (Slot& s : lanes) {
        if (s.held && s.key == e.key) s.held = false;
      }
    }
    return;
  case EventKind::Bend:
    // A non-finite value counts as the rest position: a NaN stored here would
    // reach every lane's pitch wheel and the core's pitch meter.
    bend = std::isfinite(e.value) ? std::clamp(e.value, -1.0f, 1.0f) : 0.0f;
    apply();
    return;
  case EventKind::Wheel:
    wheel = std::isfinite(e.value) ? std::clamp(e.value, 0.0f, 1.0f) : 0.0f;
    apply();
    return;
  case EventKind::ResetControllers:
    bend = 0.0f;
    wheel = 0.0f;
    apply();
    return;
  case EventKind::AllNotesOff:
    clear_keys();
    return;
  case EventKind::AllSoundOff:
    clear_keys();
    if (lanes.empty()) {
      reset_pending = false;
      return;
    }
    {
      const std::size_t u = unison_count();
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        Slot& s = lanes[i];
        if (mono()) s.restore = i == 0;
        else if (unison()) s.restore = s.sounding || i < u;
        else s.restore = s.sounding;
      }
    }
    // settle retries failed restores while this clock is below 0.1 s, 4800 samples at 48000 Hz, so
    // it must start from 0.
    reset_clock = 0;
    reset_pending = true;
    return;
  }
}

void Engine::clear_keys() noexcept {
  const bool through_lanes = !poly() && !lanes.empty();
  for (unsigned k = 0; k < 128; ++k) {
    const bool was = held_keys.has(k);
    held_keys.remove(k);
    if (was && through_lanes) one_note(k, false);
  }
  for (Slot& s : lanes) s.held = false;
  // bring_up sees this at lane 0 and clears its scatter index, so the next MONO note starts again
  // at place 0.
  notes_cleared = true;
}

void Engine::one_note(std::uint32_t key, bool on) noexcept {
  const std::size_t n = std::min(unison() ? unison_count() : std::size_t{1}, lanes.size());
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = lanes[i];
    std::unique_lock lock(s.lane->lock, std::try_to_lock);
    if (lock) {
      // Notes queued while the lane was busy go first, keeping their order.
      s.deliver(s.lane->playing);
      s.lane->playing.note(key, on);
    } else {
      s.queue(key, on);
    }
    if (unison() && on) s.sounding = true;
  }
}

void Engine::poly_on(std::uint32_t key) noexcept {
  const std::size_t p = poly_count();
  if (p == 0) return;
  constexpr std::size_t NONE = LANES;
  std::size_t chosen = NONE;
  // 1. The same key again: the released lane of that key with the newest stamp.
  for (std::size_t i = 0; i < p; ++i) {
    const Slot& s = lanes[i];
    // The stamp test keeps key 0 from matching a lane never used, whose key field is also 0.
    if (s.key == key && s.stamp != 0 && !s.held && (chosen == NONE || s.stamp >= lanes[chosen].stamp)) chosen = i;
  }
  // 2-4. The oldest free lane, else the oldest released, else the oldest.
  const auto oldest = [&](auto&& eligible) {
    std::size_t best = NONE;
    for (std::size_t i = 0; i < p; ++i) {
      if (eligible(lanes[i]) && (best == NONE || lanes[i].stamp < lanes[best].stamp)) best = i;
    }
    return best;
  };
  // With stamp 7 released but sounding and stamps 5 and 6 held, no lane is free and 7 is taken,
  // though 5 is older. The last call accepts any lane, so chosen ends as a valid index.
  if (chosen == NONE) chosen = oldest([](const Slot& s) { return !s.sounding; });
  if (chosen == NONE) chosen = oldest([](const Slot& s) { return !s.held; });
  if (chosen == NONE) chosen = oldest([](const Slot&) { return true; });

  // Counting before use makes the first stamp 1, as 0 means never allocated.
  ++note_counter;
  Slot& s = lanes[chosen];
  // Must be read before sounding is overwritten below.
  s.retrigger = s.sounding && s.was_held;
  s.key = static_cast<std::uint8_t>(key);
  s.held = true;
  s.sounding = true;
  s.stamp = note_counter;
  s.peak = 0.0;
}

void Engine::press_held() {
  if (poly() || lanes.empty()) return;
  const std::size_t n = std::min(unison() ? unison_count() : std::size_t{1}, lanes.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::lock_guard lock(lanes[i].lane->lock);
    Playing& p = lanes[i].lane->playing;
    for (unsigned k = 0; k < 128; ++k) {
      if (!held_keys.has(k)) continue;
      if (p.lo) p.light.note(k, true);
      else p.voice.note(k, true);
      if (p.double_on) {
        if (p.lo) p.twin->light.note(k, true);
        else p.twin->voice.note(k, true);
      }
    }
  }
}

void Engine::bring_up(std::size_t i, Playing& lane) noexcept {
  if (lane.needs_restore) restore(i, lane);
  if (lane.panel_generation != panel_generation) voice_panel(lane, lane_panel());
  Slot& s = lanes[i];
  if (i == 0 && notes_cleared) {
    notes_cleared = false;
    lane.scatter.reset();
  }
  // The release goes before the queue: afterwards it could lift a key the queue has just pressed.
  if (s.release_later) {
    s.release_later = false;
    lane.release();
  }
  s.deliver(lane);
}

} // namespace zt41_plugin::engine
