// The open editor's face built behind: what the window shows while it is
// built (at opening and after a new size), the face it ends with, and the
// face kept for the next opening in the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../support/editor_setup.hpp"
#include "temp_dir.hpp"
#include "zt41_plugin/editor/panel_window.hpp"
#include "zt41_plugin/editor/pointer.hpp"

namespace {

using namespace zt41_plugin::editor;
using zt41_plugin_test::TempDir;

// A host that takes every gesture and every size.
class Host final : public hostwire::context::gui::GuiContext {
public:
  using ParamPtr = hostwire::params::internals::ParamPtr;
  hostwire::context::gui::HostApi plugin_api() const override { return hostwire::context::gui::HostApi::Clap; }
  bool native_window_occlusion_reliable() const override { return true; }
  bool request_resize() override { return true; }
  bool resize_response_will_follow() const override { return false; }
  void raw_begin_set_parameter(ParamPtr) override {}
  void raw_set_parameter_normalized(ParamPtr p, float v) override { p.set_normalized_value(v); }
  void raw_end_set_parameter(ParamPtr) override {}
  hostwire::state::PluginState get_state() override { return {}; }
  void set_state(hostwire::state::PluginState) override {}
};

// Editors of one look over one parameter set, at a fixed time.
struct Rig {
  TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<zt41_plugin::params::Zt41Params> params = std::make_shared<zt41_plugin::params::Zt41Params>();
  std::shared_ptr<zt41_panel::render::Keep> keep = std::make_shared<zt41_panel::render::Keep>();
  std::shared_ptr<zt41_plugin::local_notes::LocalNotes> notes =
      std::make_shared<zt41_plugin::local_notes::LocalNotes>();

  explicit Rig(bool worn) {
    (void)zt41_plugin::settings::Settings::keep(
        dir.path() / "settings.toml", worn ? zt41_plugin::settings::Skin::Realistic : zt41_plugin::settings::Skin::Classic);
    params->editor_panel->store(true);
    params->cutoff.set_normalized_value(0.3f);
  }
  std::unique_ptr<Editing> open(std::uint32_t width, bool behind) {
    return std::make_unique<Editing>(zt41_test::offline_editor_setup(
        dir.path(), std::make_shared<Host>(), params, std::make_shared<Meters>(), notes, width,
        [this] { return now; }, behind,
        behind ? keep : nullptr));
  }
};

// The threads of this process.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return 0;
}

bool same_pixels(const canvas::Picture& a, const canvas::Picture& b) {
  a.flush();
  b.flush();
  return a.width() == b.width() && a.height() == b.height() && std::ranges::equal(a.words(), b.words());
}

// The face built behind ends as the one built at once; while it is built the
// window is given nothing to compose, and a stand-in of the window's size
// once there is one. After a new size the last frame, scaled to the whole
// new size, stands in at once. Closed and opened again at the same size,
// the kept face is there at once and draws the same frame.
TEST(EditorFace, BuiltBehindShowsAStandInAndEndsAsBuiltAtOnce) {
  for (const bool worn : {false, true}) {
    SCOPED_TRACE(worn ? "worn" : "clean");
    Rig rig(worn);
    const std::unique_ptr<Editing> at_once = rig.open(860, false);
    ASSERT_TRUE(at_once->draw());

    std::unique_ptr<Editing> behind = rig.open(860, true);
    EXPECT_FALSE(behind->face_ready());
    // A frame composes nothing until the one that takes the built face.
    while (!behind->draw()) {
      EXPECT_FALSE(behind->face_ready());
      if (const canvas::Picture* p = behind->stand_in(behind->physical_width, behind->physical_height())) {
        EXPECT_EQ(p->width(), static_cast<int>(behind->physical_width));
        EXPECT_EQ(p->height(), static_cast<int>(behind->physical_height()));
      }
      std::this_thread::yield();
    }
    EXPECT_TRUE(behind->face_ready());
    EXPECT_TRUE(same_pixels(behind->frame(), at_once->frame()));

    // A new size: the last frame scaled stands in from the first frame on.
    behind->width = behind->physical_width = 1000;
    behind->rescale();
    ASSERT_FALSE(behind->face_ready());
    const canvas::Picture* stand_in = behind->stand_in(1000, behind->physical_height());
    ASSERT_NE(stand_in, nullptr);
    EXPECT_EQ(stand_in->width(), 1000);
    EXPECT_EQ(stand_in->height(), static_cast<int>(behind->physical_height()));
    while (!behind->draw()) std::this_thread::yield();
    const std::unique_ptr<Editing> wider = rig.open(1000, false);
    ASSERT_TRUE(wider->draw());
    EXPECT_TRUE(same_pixels(behind->frame(), wider->frame()));

    // Opened again: the kept face, drawn at once.
    behind.reset();
    const std::unique_ptr<Editing> again = rig.open(1000, true);
    EXPECT_TRUE(again->face_ready());
    ASSERT_TRUE(again->draw());
    EXPECT_TRUE(same_pixels(again->frame(), wider->frame()));
  }
}

// A cold opening shows a sketch of the face first: drawn at a quarter of the
// scale, never wider than SKETCH_WIDTH pixels, scaled to the whole window.
// The lower band comes with the face's build (none is made before it, also
// in the keyboard view, whose keys are drawn for that band while the face is
// built and shown with the face's first frame).
TEST(EditorFace, ColdOpeningShowsASketchFirst) {
  Rig rig(true);
  for (const bool keys : {false, true}) {
    if (keys) {
      ASSERT_TRUE(zt41_plugin::settings::Settings::keep(rig.dir.path() / "settings.toml",
                                                        zt41_plugin::settings::KeyboardView::Keyboard));
    }
    for (const std::uint32_t width : {860u, 1800u}) {
      SCOPED_TRACE(::testing::Message() << width << (keys ? " keyboard view" : ""));
      rig.keep->clear();
      const std::unique_ptr<Editing> e = rig.open(width, true);
      EXPECT_FALSE(e->strip_renderer);
      EXPECT_FALSE(e->draw());
      const canvas::Picture* sketch = nullptr;
      while ((sketch = e->stand_in_source()) == nullptr) std::this_thread::yield();
      EXPECT_NEAR(sketch->width(), std::min(width / 4.0, SKETCH_WIDTH), 1.0);
      const canvas::Picture* shown = e->stand_in(e->physical_width, e->physical_height());
      ASSERT_NE(shown, nullptr);
      EXPECT_EQ(shown->width(), static_cast<int>(e->physical_width));
      EXPECT_EQ(shown->height(), static_cast<int>(e->physical_height()));
      while (!e->draw()) {
        if (e->strip_renderer) {
          EXPECT_TRUE(e->building && e->building->ready()) << "a band made before the build's";
        }
        std::this_thread::yield();
      }
      ASSERT_TRUE(e->strip_renderer);
      EXPECT_EQ(e->strip_renderer->scale(), e->physical_width / FACE_WIDTH);
      EXPECT_EQ(e->strip_scene.keyboard.has_value(), keys);
      EXPECT_EQ(e->strip_renderer->keyboard().drawn(true), keys);
    }
  }
}

// The drawn keyboard is drawn behind once the face is in place. Chosen before
// it is drawn, the band keeps showing the controls and a press where a key
// will be plays nothing; once drawn, the frame is the one drawn at once and
// the same press plays the key.
TEST(EditorFace, KeyboardDrawnBehindShowsTheControlsUntilDone) {
  for (const bool worn : {false, true}) {
    SCOPED_TRACE(worn ? "worn" : "clean");
    Rig rig(worn);
    const std::unique_ptr<Editing> at_once = rig.open(860, false);
    at_once->keyboard_view = at_once->playing.keyboard_view = true;
    ASSERT_TRUE(at_once->draw());
    ASSERT_TRUE(at_once->strip_scene.keyboard);

    const std::unique_ptr<Editing> behind = rig.open(860, true);
    while (!behind->draw()) std::this_thread::yield();
    behind->keyboard_view = behind->playing.keyboard_view = true;
    behind->draw();
    EXPECT_FALSE(behind->strip_scene.keyboard);
    EXPECT_FALSE(behind->keyboard_shown());

    // A press on the lowest key's lower part, in logical pixels.
    const double units = FACE_WIDTH / 860;
    const zt41_panel::keyboard::KeyBox key = zt41_panel::keyboard::key_box(behind->playing.lowest, 0);
    const auto press_key = [&](Editing& e) {
      pointer_input(e, xshell::PointerMoved{(key.x + 20) / units, 1700 / units, 0});
      pointer_input(e, xshell::ButtonPressed{xshell::Button::Left, 0});
      pointer_input(e, xshell::ButtonReleased{xshell::Button::Left, 0});
    };
    press_key(*behind);
    EXPECT_FALSE(rig.notes->queue.try_pop());

    while (!behind->strip_scene.keyboard) {
      std::this_thread::yield();
      behind->draw();
    }
    EXPECT_TRUE(behind->keyboard_shown());
    EXPECT_TRUE(same_pixels(behind->strip_renderer->keyboard().frame(), at_once->strip_renderer->keyboard().frame()));
    press_key(*behind);
    const auto played = rig.notes->queue.try_pop();
    ASSERT_TRUE(played);
    EXPECT_EQ(zt41_plugin::local_notes::word_note(*played), key.note);
    while (rig.notes->queue.try_pop()) {
    }
  }
}

// Opened with the kept face and given a new size before its first frame, the
// editor has no frame to scale: a sketch at the new size stands in, and the
// face at the new size follows, the one drawn at once.
TEST(EditorFace, ANewSizeBeforeTheFirstFrameStartsFromASketch) {
  Rig rig(false);
  {
    const std::unique_ptr<Editing> first = rig.open(860, true);
    while (!first->draw()) std::this_thread::yield();
  }
  const std::unique_ptr<Editing> e = rig.open(860, true);
  ASSERT_TRUE(e->face_ready());
  e->width = e->physical_width = 1000;
  e->rescale();
  EXPECT_FALSE(e->face_ready());
  EXPECT_FALSE(e->draw());
  const canvas::Picture* sketch = nullptr;
  while ((sketch = e->stand_in_source()) == nullptr) std::this_thread::yield();
  EXPECT_NEAR(sketch->width(), 1000 / 4.0, 1.0);
  while (!e->draw()) std::this_thread::yield();
  const std::unique_ptr<Editing> at_once = rig.open(1000, false);
  ASSERT_TRUE(at_once->draw());
  EXPECT_TRUE(same_pixels(e->frame(), at_once->frame()));
}

// Opened with the keyboard view chosen, the face built behind waits for the
// keyboard drawn beside it: the first frame composed shows the keys (never
// the controls in their place) and equals the one drawn at once. After a new
// size the stand-in still shows the keys and a press on one plays it; the
// new face comes with its keyboard. A new look keeps the keys shown. Closing
// while the keyboard is drawn behind waits for it and leaves nothing behind.
TEST(EditorFace, KeyboardViewIsNeverReplacedByTheControls) {
  for (const bool worn : {false, true}) {
    SCOPED_TRACE(worn ? "worn" : "clean");
    Rig rig(worn);
    ASSERT_TRUE(zt41_plugin::settings::Settings::keep(rig.dir.path() / "settings.toml",
                                                      zt41_plugin::settings::KeyboardView::Keyboard));
    // Closed at once, while both are built.
    {
      const std::unique_ptr<Editing> closed = rig.open(860, true);
      (void)closed->draw();
    }
    const std::unique_ptr<Editing> at_once = rig.open(860, false);
    ASSERT_TRUE(at_once->draw());
    ASSERT_TRUE(at_once->strip_scene.keyboard);

    const std::unique_ptr<Editing> behind = rig.open(860, true);
    while (!behind->draw()) std::this_thread::yield();
    EXPECT_TRUE(behind->strip_scene.keyboard);
    EXPECT_TRUE(behind->keyboard_shown());
    EXPECT_TRUE(same_pixels(behind->frame(), at_once->frame()));

    // A new size: the stand-in shows the keys, and they take the pointer.
    behind->width = behind->physical_width = 1000;
    behind->rescale();
    (void)behind->draw();
    ASSERT_FALSE(behind->face_ready());
    EXPECT_TRUE(behind->keyboard_shown());
    const double units = FACE_WIDTH / 1000;
    const zt41_panel::keyboard::KeyBox key = zt41_panel::keyboard::key_box(behind->playing.lowest, 0);
    pointer_input(*behind, xshell::PointerMoved{(key.x + 20) / units, 1700 / units, 0});
    pointer_input(*behind, xshell::ButtonPressed{xshell::Button::Left, 0});
    pointer_input(*behind, xshell::ButtonReleased{xshell::Button::Left, 0});
    const auto played = rig.notes->queue.try_pop();
    ASSERT_TRUE(played);
    EXPECT_EQ(zt41_plugin::local_notes::word_note(*played), key.note);
    while (rig.notes->queue.try_pop()) {
    }
    while (!behind->draw()) std::this_thread::yield();
    EXPECT_TRUE(behind->strip_scene.keyboard);
    const std::unique_ptr<Editing> wider = rig.open(1000, false);
    ASSERT_TRUE(wider->draw());
    EXPECT_TRUE(same_pixels(behind->frame(), wider->frame()));

    // The other look, chosen from the settings menu: the keys stay.
    behind->set_look(!worn);
    ASSERT_TRUE(behind->draw());
    EXPECT_TRUE(behind->strip_scene.keyboard);
    EXPECT_TRUE(behind->keyboard_shown());
    wider->set_look(!worn);
    ASSERT_TRUE(wider->draw());
    EXPECT_TRUE(same_pixels(behind->frame(), wider->frame()));
  }
}

// A drag of twenty sizes, one every 20 ms as a resize corner gives them:
// each new size cancels the build of the last, at most one build runs at any
// moment (the next waits until the cancelled one has ended), the threads stay
// within one build's, and the face that ends it is the one of the last size.
TEST(EditorFace, ADragRunsOneBuildAtATime) {
  Rig rig(true);
  std::unique_ptr<Editing> e = rig.open(860, true);
  while (!e->draw()) std::this_thread::yield();
  while (zt41_panel::render::Building::running() > 0) std::this_thread::yield();
  const int before = threads_now();
  int most_builds = 0, most_threads = 0;
  std::uint32_t width = 860;
  for (int step = 0; step < 20; ++step) {
    width += 12;
    e->width = e->physical_width = width;
    e->rescale();
    for (int frame = 0; frame < 2; ++frame) {
      (void)e->draw();
      most_builds = std::max(most_builds, zt41_panel::render::Building::running());
      most_threads = std::max(most_threads, threads_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (!e->draw()) {
    most_builds = std::max(most_builds, zt41_panel::render::Building::running());
    std::this_thread::yield();
  }
  EXPECT_LE(most_builds, 1);
  // One build's threads: its own, the pictures' decoder, the band's, the
  // keyboard pictures' decoder, its layer helpers and, beside them, the
  // background's passes and the wood's (each as many again).
  EXPECT_LE(most_threads, before + 3 * static_cast<int>(zt41_panel::render::build_threads()) + 4)
      << "threads before the drag " << before;
  EXPECT_EQ(e->renderer.scale(), width / FACE_WIDTH);
  const std::unique_ptr<Editing> at_once = rig.open(width, false);
  ASSERT_TRUE(at_once->draw());
  EXPECT_TRUE(same_pixels(e->frame(), at_once->frame()));
}

} // namespace
