// What the editor's window shows while it opens and while its size changes.
#include "zt41_plugin/editor/showing.hpp"

#include <utility>

#include "zt41_panel/render_build.hpp"

namespace zt41_plugin::editor {

void Showing::sketch_drawn(canvas::Picture sketch) {
  if (!std::holds_alternative<Nothing>(state_)) return;
  state_ = Sketch{std::move(sketch), std::nullopt, true, std::nullopt};
}

void Showing::size_changed(std::optional<canvas::Picture> last) {
  if (auto* face = std::get_if<Face>(&state_)) {
    // A face that composed no frame since it changed (a new look, a new
    // height) leaves nothing to scale: the window keeps what it shows, and a
    // sketch is drawn first as on a cold opening, without waiting for it.
    if (last) {
      state_ = StandIn{std::move(*last), std::nullopt, true, face->keys, std::move(face->spare)};
    } else {
      // The true marks the wait as already used, so wait_for_sketch answers false from here on.
      state_ = Nothing{true};
    }
  } else if (auto* sketch = std::get_if<Sketch>(&state_)) {
    // Only the scaled copy is dropped. The source picture stays, so repeated size changes always
    // scale from it and losses do not add up.
    sketch->scaled.reset();
    sketch->fresh = true;
  } else if (auto* stand_in = std::get_if<StandIn>(&state_)) {
    stand_in->scaled.reset();
    stand_in->fresh = true;
  }
}

void Showing::face_taken() {
  Face face;
  if (auto* sketch = std::get_if<Sketch>(&state_)) face.spare = std::move(sketch->spare);
  if (auto* stand_in = std::get_if<StandIn>(&state_)) face.spare = std::move(stand_in->spare);
  state_ = std::move(face);
}

void Showing::presented() noexcept {
  if (auto* sketch = std::get_if<Sketch>(&state_)) sketch->fresh = false;
  if (auto* stand_in = std::get_if<StandIn>(&state_)) stand_in->fresh = false;
}

void Showing::band_keys(bool shown) noexcept {
  if (auto* face = std::get_if<Face>(&state_)) face->keys = shown;
}

const canvas::Picture* Showing::picture() const noexcept {
  if (const auto* sketch = std::get_if<Sketch>(&state_)) return &sketch->picture;
  if (const auto* stand_in = std::get_if<StandIn>(&state_)) return &stand_in->picture;
  return nullptr;
}

// Scales at most once per size: a repeated call with the same w and h returns the kept copy and
// leaves fresh alone. The pointer refers into state_, so it holds only until the next change of
// size or state.
const canvas::Picture* Showing::scaled_to(int w, int h) {
  const auto scale = [w, h](const canvas::Picture& from, std::optional<canvas::Picture>& scaled,
                            bool& fresh) -> const canvas::Picture* {
    if (!scaled || scaled->width() != w || scaled->height() != h) {
      scaled = zt41_panel::render::scaled(from, w, h);
      // A new copy has not been on the window yet; presented() clears the mark.
      fresh = true;
    }
    return scaled ? &*scaled : nullptr;
  };
  if (auto* sketch = std::get_if<Sketch>(&state_)) return scale(sketch->picture, sketch->scaled, sketch->fresh);
  if (auto* stand_in = std::get_if<StandIn>(&state_)) return scale(stand_in->picture, stand_in->scaled, stand_in->fresh);
  return nullptr;
}

bool Showing::fresh() const noexcept {
  if (const auto* sketch = std::get_if<Sketch>(&state_)) return sketch->fresh;
  if (const auto* stand_in = std::get_if<StandIn>(&state_)) return stand_in->fresh;
  return false;
}

bool Showing::keys() const noexcept {
  if (const auto* face = std::get_if<Face>(&state_)) return face->keys;
  if (const auto* stand_in = std::get_if<StandIn>(&state_)) return stand_in->keys;
  return false;
}

// True at most once for a given Nothing: the exchange records the wait as it reads the flag. In
// the other states it is false and changes nothing.
bool Showing::wait_for_sketch() noexcept {
  auto* nothing = std::get_if<Nothing>(&state_);
  return nothing != nullptr && !std::exchange(nothing->waited, true);
}

canvas::Picture* Showing::spare() noexcept {
  if (auto* sketch = std::get_if<Sketch>(&state_); sketch && sketch->spare) return &*sketch->spare;
  if (auto* stand_in = std::get_if<StandIn>(&state_); stand_in && stand_in->spare) return &*stand_in->spare;
  return nullptr;
}

// Replaces a spare already held; while nothing or a face is shown, the picture passed in is
// discarded.
void Showing::keep_spare(canvas::Picture spare) {
  if (auto* sketch = std::get_if<Sketch>(&state_)) sketch->spare = std::move(spare);
  if (auto* stand_in = std::get_if<StandIn>(&state_)) stand_in->spare = std::move(spare);
}

std::optional<canvas::Picture> Showing::take_spare() noexcept {
  // The exchange empties the face's slot, where a plain move would leave an engaged optional with
  // a moved-from picture. A second call therefore answers none.
  if (auto* face = std::get_if<Face>(&state_)) return std::exchange(face->spare, std::nullopt);
  return std::nullopt;
}

} // namespace zt41_plugin::editor
