#pragma once
// The note player of the open editor: notes played with the pointer on the
// drawn keyboard. It counts the holders of each note (a note sounds from its
// first holder on and stops when the last lets go) and sends note words to the
// audio thread through the shared on-screen note queue, whose generation lets
// either side drop everything the editor played.
//
// Window thread only; the queue is lock-free and never waits.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "zt41_panel/keyboard.hpp"
#include "zt41_plugin/editor/link.hpp"
#include "zt41_plugin/local_notes.hpp"

namespace zt41_plugin::editor {

class Playing {
public:
  // A player linked to no queue counts notes but sends nothing.
  Playing() = default;
  // Linked to `notes`; takes the queue's generation as its stamp.
  Playing(std::shared_ptr<local_notes::LocalNotes> notes, std::uint8_t lowest, bool keyboard_view);

  // Links the player to the shared queue; when the queue's generation differs
  // from the stamp the player is cleared and takes it.
  void link(std::shared_ptr<local_notes::LocalNotes> notes);

  // The counted note-on or note-off: notes 128 and above do nothing; only the
  // rise from 0 and the fall to 0 send a word. A refused word raises the
  // generation and clears the player.
  void own(std::uint8_t note, bool on);
  // The pointer went down on a key.
  void press(std::uint8_t note);
  // The pointer note moves to `note` (on), or is released (on false).
  void pointer(bool on, std::uint8_t note);
  // The pointer note is released and the pointer is up.
  void release_pointer();
  // The drawn keyboard moves one octave; the pointer note is released first.
  void shift(bool up);
  // Every note of the editor is released: cleared, generation raised.
  void release();

  // All counts 0, no pointer note, pointer not down, no button held.
  void clear();
  // The stamp check: when the stamp differs from the queue's generation,
  // clears the player and takes the generation. Answers whether it matched.
  bool check_stamp();
  // The queue's current generation (low 55 bits); 0 without a queue.
  std::uint64_t generation() const;

  std::array<std::uint8_t, 128> counts{};
  std::uint64_t stamp = 0;
  std::shared_ptr<local_notes::LocalNotes> notes;
  // The window's link to the sound: words and releases go through it, and
  // once the window is closed it refuses them (the close released every
  // note). None: straight to `notes`.
  std::shared_ptr<Link> gate;
  std::optional<zt41_panel::keyboard::KeyHit> hovered_key;
  std::uint8_t lowest = 41;
  std::optional<std::uint8_t> pointer_note;
  bool keyboard_view = false;
  bool pointer_down = false;
  // The octave button the pointer holds down (OctaveDown or OctaveUp), drawn
  // pressed while the pointer stays on it; none once the pointer is up.
  std::optional<zt41_panel::keyboard::KeyHit> button_down;

private:
  // Pushes the note word; false when the queue refused it (then the player is
  // already cleared under a new generation).
  bool send(std::uint8_t note, bool on);
  // Raises the generation by one and takes it as the stamp.
  void raise();
};

} // namespace zt41_plugin::editor
