// What the editor's window shows while it opens and while its size changes:
// the state's transitions, and the slot that runs one job behind at a time.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "zt41_plugin/editor/showing.hpp"

namespace {

using zt41_plugin::editor::Behind;
using zt41_plugin::editor::Showing;
using zt41_plugin::editor::Shows;

canvas::Picture picture(int width) {
  auto made = canvas::Picture::make(width, width / 2);
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : canvas::Picture{};
}

constexpr int SKETCH = 10;  // the sketch's width
constexpr int FRAME = 40;   // the width of the last frame the face composed

// Events, one letter each: k the sketch is drawn, F the face is taken, K the
// face's frame shows the drawn keyboard, S a new size with the last frame the
// face composed, s a new size with none composed since the face changed, p the
// stand-in is presented.
void apply(Showing& shown, const std::string& events) {
  for (const char event : events) {
    switch (event) {
      case 'k': shown.sketch_drawn(picture(SKETCH)); break;
      case 'F': shown.face_taken(); break;
      case 'K': shown.band_keys(true); break;
      case 'S': shown.size_changed(picture(FRAME)); break;
      case 's': shown.size_changed(std::nullopt); break;
      case 'p': shown.presented(); break;
      default: FAIL() << "no event " << event;
    }
  }
}

// Each sequence of events from a cold or a kept opening, and what the window
// then shows: the state, the width of the picture standing in (0: none),
// whether that is still to be presented, whether the band on screen shows the
// keys (they take the pointer), and whether the next frame may wait for the
// sketch.
TEST(EditorShowing, EventsLeadToWhatTheWindowShows) {
  struct Case {
    bool cold;
    std::string events;
    Shows shows;
    int picture;
    bool fresh;
    bool keys;
    bool waits;
  };
  const Case cases[] = {
      // A cold opening waits once for its sketch, which stands in until the
      // face is taken; a new size scales the sketch again and shows it anew.
      {true, "", Shows::Nothing, 0, false, false, true},
      {true, "k", Shows::Sketch, SKETCH, true, false, false},
      {true, "kp", Shows::Sketch, SKETCH, false, false, false},
      {true, "kps", Shows::Sketch, SKETCH, true, false, false},
      {true, "kK", Shows::Sketch, SKETCH, true, false, false},
      {true, "kF", Shows::Face, 0, false, false, false},
      // A face done before its sketch: the sketch is never shown.
      {true, "F", Shows::Face, 0, false, false, false},
      {true, "Fk", Shows::Face, 0, false, false, false},
      // A new size: the last frame composed stands in, with its band's keys;
      // further sizes scale that same frame again until the face is taken.
      {true, "kFS", Shows::StandIn, FRAME, true, false, false},
      {true, "kFKS", Shows::StandIn, FRAME, true, true, false},
      {true, "kFKSpS", Shows::StandIn, FRAME, true, true, false},
      {true, "kFKSps", Shows::StandIn, FRAME, true, true, false},
      {true, "kFKSp", Shows::StandIn, FRAME, false, true, false},
      {true, "kFKSk", Shows::StandIn, FRAME, true, true, false},
      {true, "kFKSF", Shows::Face, 0, false, false, false},
      {true, "kFKSFK", Shows::Face, 0, false, true, false},
      // Opened with the kept face.
      {false, "", Shows::Face, 0, false, false, false},
      {false, "K", Shows::Face, 0, false, true, false},
      {false, "S", Shows::StandIn, FRAME, true, false, false},
      // A face with no frame composed since it changed leaves nothing to
      // scale: a sketch is drawn first, not waited for (the window still
      // shows what it showed), and shows no keys.
      {false, "Ks", Shows::Nothing, 0, false, false, false},
      {false, "Ksk", Shows::Sketch, SKETCH, true, false, false},
      {false, "KskF", Shows::Face, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.cold ? "cold: " : "kept: ") + c.events);
    Showing shown = c.cold ? Showing::cold() : Showing::kept();
    apply(shown, c.events);
    EXPECT_EQ(shown.shows(), c.shows);
    EXPECT_EQ(shown.picture() ? shown.picture()->width() : 0, c.picture);
    EXPECT_EQ(shown.fresh(), c.fresh);
    EXPECT_EQ(shown.keys(), c.keys);
    EXPECT_EQ(shown.wait_for_sketch(), c.waits);
    EXPECT_FALSE(shown.wait_for_sketch()) << "a second wait";
  }
}

// The stand-in is scaled to the window's size once per size, and scaled again
// (to be shown anew) for another; the frame memory made while the sketch or
// a resize's stand-in shows goes to the face's first composition, once.
TEST(EditorShowing, ScaledStandInAndTheFirstFramesMemory) {
  Showing shown = Showing::cold();
  EXPECT_EQ(shown.scaled_to(80, 40), nullptr);
  shown.keep_spare(picture(80));
  EXPECT_EQ(shown.spare(), nullptr) << "kept before the sketch shows";
  apply(shown, "k");
  const canvas::Picture* scaled = shown.scaled_to(80, 40);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->width(), 80);
  EXPECT_EQ(scaled->height(), 40);
  shown.presented();
  EXPECT_EQ(shown.scaled_to(80, 40), scaled);
  EXPECT_FALSE(shown.fresh()) << "the same size scaled again";
  EXPECT_EQ(shown.scaled_to(90, 45)->width(), 90);
  EXPECT_TRUE(shown.fresh());

  shown.keep_spare(picture(90));
  ASSERT_NE(shown.spare(), nullptr);
  EXPECT_FALSE(shown.take_spare()) << "taken before the face";
  apply(shown, "F");
  const std::optional<canvas::Picture> spare = shown.take_spare();
  ASSERT_TRUE(spare);
  EXPECT_EQ(spare->width(), 90);
  EXPECT_FALSE(shown.take_spare());

  apply(shown, "S");
  shown.keep_spare(picture(100));
  ASSERT_NE(shown.spare(), nullptr) << "kept for a resize";
  EXPECT_FALSE(shown.take_spare()) << "taken before the face";
  apply(shown, "F");
  const std::optional<canvas::Picture> resized = shown.take_spare();
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width(), 100);
  EXPECT_FALSE(shown.take_spare());
}

// A job that ends when told (`done`); `alive` counts the jobs not dropped.
struct Job {
  int& alive;
  bool cancelled = false;
  bool done = false;
  explicit Job(int& count) : alive(count) { ++alive; }
  ~Job() { --alive; }
  void cancel() noexcept { cancelled = true; }
  bool ready() const noexcept { return done; }
};

// One job at a time: a cancelled job is no longer the running one and keeps
// the slot until it has ended, then leaves it (to give back what it holds)
// without being waited for; only then may the next start.
TEST(EditorShowing, BehindRunsOneJobAtATime) {
  int alive = 0;
  Behind<Job> slot;
  EXPECT_FALSE(slot);
  EXPECT_TRUE(slot.free());
  slot.start(std::make_unique<Job>(alive));
  ASSERT_TRUE(slot);
  Job* const first = slot.operator->();
  EXPECT_FALSE(slot.free());

  slot.cancel();
  slot.cancel();
  EXPECT_TRUE(first->cancelled);
  EXPECT_FALSE(slot) << "a cancelled job is not the running one";
  EXPECT_EQ(slot.operator->(), nullptr);
  EXPECT_TRUE(slot.ending());
  EXPECT_FALSE(slot.free());
  EXPECT_FALSE(slot.release()) << "a cancelled job's result taken";
  EXPECT_FALSE(slot.ended()) << "dropped before it ended";
  EXPECT_EQ(alive, 1);

  first->done = true;
  std::unique_ptr<Job> ended = slot.ended();
  EXPECT_EQ(ended.get(), first);
  EXPECT_TRUE(slot.free());
  EXPECT_FALSE(slot.ending());
  ended.reset();
  EXPECT_EQ(alive, 0);

  slot.start(std::make_unique<Job>(alive));
  EXPECT_FALSE(slot.ended()) << "a running job taken as ended";
  slot->done = true;
  const std::unique_ptr<Job> finished = slot.release();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->cancelled);
  EXPECT_TRUE(slot.free());
}

} // namespace
