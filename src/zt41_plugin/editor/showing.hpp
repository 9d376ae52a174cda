#pragma once
// What the editor's window shows while it opens and while its size changes,
// and the work done behind the window for it: one state with its transitions,
// so that the rules of the opening and of every size change stand in one
// place.
//
// Threads: both classes are used on the window thread only; the jobs they
// hold run on threads of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "canvas/picture.hpp"

namespace zt41_plugin::editor {

// What the window shows:
//
//   Nothing  - a cold opening before any picture: the face is built, a sketch
//              of it (its background at a low scale) first.
//   Sketch   - the sketch, scaled to the window, stands in while the face is
//              built (a new size scales the sketch again).
//   StandIn  - the last frame composed, scaled to the window, stands in while
//              the face at the new size is built (a new size scales it again).
//   Face     - the face at the window's size is drawn; frames are composed.
//
// Transitions (`Showing`):
//
//   sketch_drawn:  Nothing -> Sketch.
//   size_changed:  Face -> StandIn with the last frame composed (Nothing when
//                  none is: the face had composed none since it changed);
//                  Sketch and StandIn stay, scaled to the new size again.
//                  Only a window builds behind: without one the face is
//                  drawn at the new size at once and stays Face.
//   face_taken:    Nothing, Sketch, StandIn -> Face, once the face built for
//                  the current size is in place.
//   presented:     the stand-in scaled for the window is on screen.
//
// A cold opening starts at Nothing; one opened with the face the last editor
// closed at this size starts at Face.
//
// Rules kept by the open editor with these:
// - At most one face build runs per editor (`Behind`): a new size cancels the
//   running build (it stops between layers) and the build for the newest size
//   waits until the cancelled one has ended; only the newest size waits.
// - Every picture is shown whole at the window's size: a stand-in is drawn
//   before the window takes its new size and shown with it, and a stand-in
//   scaled again for a new size is shown at once (`fresh`).
// - Only a cold opening, with nothing on screen, shows its first picture band
//   by band (the window's surface does so only where it has shown nothing);
//   its first frame waits a little for the sketch (once), and the lower band
//   and the first frame's memory are made while the sketch shows.
// - A stand-in shows the band the last face composed showed: the drawn
//   keyboard takes the pointer on a stand-in scaled from a face that showed
//   it (`keys`).
enum class Shows : std::uint8_t { Nothing, Sketch, StandIn, Face };

class Showing {
public:
  // Nothing on screen: a cold opening.
  static Showing cold() { return Showing(Nothing{}); }
  // The face kept from the last editor, at this size.
  static Showing kept() { return Showing(Face{}); }

  Shows shows() const noexcept { return static_cast<Shows>(state_.index()); }

  // ---- Transitions ---------------------------------------------------------
  // The sketch of the face is drawn (ignored unless Nothing shows).
  void sketch_drawn(canvas::Picture sketch);
  // The window has a new size; `last` is the last frame the face composed.
  void size_changed(std::optional<canvas::Picture> last);
  // The face for the current size is in place; the frame memory made ahead
  // for a cold opening is handed on to its first composition.
  void face_taken();
  // The stand-in is on screen.
  void presented() noexcept;
  // Whether the band of the face's frame shows the drawn keyboard (Face
  // only: the frame drawn now).
  void band_keys(bool shown) noexcept;

  // ---- What each state holds -------------------------------------------------
  // The picture that stands in (Sketch, StandIn); none otherwise.
  const canvas::Picture* picture() const noexcept;
  // That picture scaled to w x h, made again only when the size differs;
  // none without a picture or without memory.
  const canvas::Picture* scaled_to(int w, int h);
  // Whether the picture standing in was not yet presented since it came or
  // was scaled again.
  bool fresh() const noexcept;
  // Whether the band on screen shows the drawn keyboard: the face's, or that
  // of the face a stand-in was scaled from. Never for Nothing or a sketch.
  bool keys() const noexcept;
  // Whether the first frame of a cold opening may wait for the sketch: true
  // once, in Nothing on a cold opening.
  bool wait_for_sketch() noexcept;
  // The frame memory made ahead while the sketch or a stand-in shows (Sketch,
  // StandIn), and taken by the face's first composition (Face); none
  // otherwise.
  canvas::Picture* spare() noexcept;
  void keep_spare(canvas::Picture spare);
  std::optional<canvas::Picture> take_spare() noexcept;

private:
  struct Nothing {
    bool waited = false;  // the first frame has waited for the sketch
  };
  struct Sketch {
    canvas::Picture picture;
    std::optional<canvas::Picture> scaled;
    bool fresh = true;
    std::optional<canvas::Picture> spare;
  };
  struct StandIn {
    canvas::Picture picture;
    std::optional<canvas::Picture> scaled;
    bool fresh = true;
    bool keys = false;
    std::optional<canvas::Picture> spare;
  };
  struct Face {
    bool keys = false;
    std::optional<canvas::Picture> spare;
  };
  // In the order of `Shows`.
  using State = std::variant<Nothing, Sketch, StandIn, Face>;

  explicit Showing(State state) : state_(std::move(state)) {}

  State state_;
};

// Work done behind the window for the newest thing wanted (a face, a
// keyboard), one job at a time: a newer want cancels the running job, and the
// next job starts only once the cancelled one has ended. The window thread
// never waits for a job: a cancelled one is dropped once it has ended.
// `Job` has `cancel()` (asks it to stop at its next step) and `ready()`
// (it has ended); dropping a job joins its threads.
//
// Read as a pointer, it is the running job (none when none runs or the one
// held is cancelled).
template <class Job>
class Behind {
public:
  explicit operator bool() const noexcept { return job_ && !cancelled_; }
  Job* operator->() const noexcept { return cancelled_ ? nullptr : job_.get(); }

  // Whether a cancelled job has not been dropped yet (no job starts then).
  bool ending() const noexcept { return job_ && cancelled_; }
  // Whether a job may start: none is held.
  bool free() const noexcept { return !job_; }
  // Starts `job` (when one is held, that is dropped first, waiting for it).
  void start(std::unique_ptr<Job> job) {
    job_.reset();
    job_ = std::move(job);
    cancelled_ = false;
  }
  // Asks the running job to stop; it ends on its own.
  void cancel() noexcept {
    if (!job_ || cancelled_) return;
    job_->cancel();
    cancelled_ = true;
  }
  // The cancelled job once it has ended (so what it holds can be taken
  // back), out of the slot; none before.
  std::unique_ptr<Job> ended() {
    if (!ending() || !job_->ready()) return nullptr;
    cancelled_ = false;
    return std::move(job_);
  }
  // The running job, out of the slot (its result taken).
  std::unique_ptr<Job> release() noexcept {
    if (cancelled_) return nullptr;
    return std::move(job_);
  }
  // Whatever job is held, running or cancelled, out of the slot (the editor
  // closing lets it go without waiting for it).
  std::unique_ptr<Job> drop() noexcept {
    cancelled_ = false;
    return std::move(job_);
  }

private:
  std::unique_ptr<Job> job_;
  bool cancelled_ = false;
};

} // namespace zt41_plugin::editor
