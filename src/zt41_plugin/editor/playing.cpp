/*
 * Counts the holders of each note and turns the first hold and the last letting go into words for
 * the audio thread. Each word carries the stamp, the player's copy of the queue's generation. When
 * the two differ, the counts describe notes that were already dropped, so check_stamp forgets them
 * without sending note-offs. A refused word empties the counts as well, so callers must look at
 * the state again after own.
 */
#include "zt41_plugin/editor/playing.hpp"

#include <utility>

namespace zt41_plugin::editor {

using local_notes::stamp_of;

Playing::Playing(std::shared_ptr<local_notes::LocalNotes> notes_, std::uint8_t lowest_, bool keyboard_view_)
    : lowest(lowest_), keyboard_view(keyboard_view_) {
  link(std::move(notes_));
}

void Playing::link(std::shared_ptr<local_notes::LocalNotes> notes_) {
  notes = std::move(notes_);
  check_stamp();
}

std::uint64_t Playing::generation() const {
  return notes ? stamp_of(notes->generation.load(std::memory_order_acquire)) : 0;
}

void Playing::clear() {
  counts.fill(0);
  pointer_note.reset();
  pointer_down = false;
  button_down.reset();
}

bool Playing::check_stamp() {
  const std::uint64_t now = generation();
  if (now == stamp) return true;
  clear();
  stamp = now;
  return false;
}

void Playing::raise() {
  if (gate) gate->release_notes();
  else if (notes) notes->generation.fetch_add(1, std::memory_order_acq_rel);
  clear();
  // Read after the raise, so the next word carries the new generation and does not count among the
  // released notes.
  stamp = generation();
}

bool Playing::send(std::uint8_t note, bool on) {
  if (!notes) return true;
  const std::uint64_t word = local_notes::note_word(note, on, stamp);
  const Link::Sent sent =
      gate ? gate->push_note(word) : notes->queue.try_push(word) ? Link::Sent::Pushed : Link::Sent::Full;
  if (sent == Link::Sent::Pushed) return true;
  if (sent == Link::Sent::Cut) {
    // The window is closed: nothing it plays sounds, and nothing it played
    // does any more.
    clear();
    return false;
  }
  // A full queue never blocks: a new generation tells the audio thread that
  // every earlier note of the editor is released.
  raise();
  return false;
}

void Playing::own(std::uint8_t note, bool on) {
  if (note >= 128) return;
  std::uint8_t& count = counts[note];
  if (on) {
    // At 255 holders a further note-on is dropped; wrapping to 0 would lose the holders of a note
    // that still sounds.
    if (count == 255) return;
    if (++count == 1) send(note, true);
    return;
  }
  if (count == 0) return;
  if (--count == 0) send(note, false);
}

void Playing::press(std::uint8_t note) {
  check_stamp();
  pointer_down = true;
  pointer(true, note);
}

void Playing::pointer(bool on, std::uint8_t note) {
  if (pointer_note && *pointer_note == note && on) return;
  if (pointer_note) {
    const std::uint8_t held = *pointer_note;
    pointer_note.reset();
    own(held, false);
  }
  if (!on || note >= 128) return;
  // A full queue changes the stamp, while a closed window empties the counts and leaves the stamp
  // alone, so the test after own needs both conditions.
  const std::uint64_t before = stamp;
  own(note, true);
  // A refusal cleared the player under a new stamp: nothing is held.
  if (stamp == before && counts[note] != 0) pointer_note = note;
}

void Playing::release_pointer() {
  // Under a stale stamp there is nothing left to stop, so check_stamp clears the player and no
  // note-off is sent.
  if (generation() == stamp) {
    if (pointer_note) pointer(false, *pointer_note);
  } else {
    check_stamp();
  }
  pointer_down = false;
  button_down.reset();
}

void Playing::shift(bool up) {
  if (pointer_note) pointer(false, *pointer_note);
  lowest = zt41_panel::keyboard::shifted(lowest, up);
}

void Playing::release() { raise(); }

} // namespace zt41_plugin::editor
