// The open editor's frame, headless at scale 1 (width 1380; cold openings
// also at 1513), clean and worn:
// a full composition (the composed frame dropped first), one knob moved with
// its damage copied into a memory frame as a presenter would, and a frame in
// which nothing changed. Then opening and resizing as the window does them
// (faces built behind): a cold opening to its first frame that can be shown
// and to the full face, an opening again in the same process (the last face
// kept), a step of a resize drag to its first frame and to the new face, and
// the drawn keyboard's first appearance: the frame that shows it, the longest
// frame of a switch made as the face appears, and the same switch drawn at
// once.
// Names end in /look:clean or /look:worn (the cold openings then in their width).
// A cold opening follows a closed editor (its cached buffers given back), or
// opens beside another editor (open_beside_*: the cache as its builds left it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/editor_setup.hpp"
#include "canvas/blocks.hpp"
#include "zt41_plugin/editor/panel_window.hpp"

namespace {

using namespace zt41_plugin::editor;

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

// An editor with its own settings file and an empty preset folder.
struct Headless {
  std::filesystem::path dir;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::shared_ptr<zt41_plugin::params::Zt41Params> params = std::make_shared<zt41_plugin::params::Zt41Params>();
  std::unique_ptr<Editing> editing;

  explicit Headless(bool worn, bool behind = false,
                    std::shared_ptr<zt41_panel::render::Keep> keep = nullptr, std::uint32_t width = 1380) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zt41-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const auto settings = dir / "settings.toml";
    (void)zt41_plugin::settings::Settings::keep(
        settings, worn ? zt41_plugin::settings::Skin::Realistic : zt41_plugin::settings::Skin::Classic);
    params->editor_panel->store(true);
    editing = std::make_unique<Editing>(zt41_test::offline_editor_setup(
        dir, std::make_shared<Host>(), params, std::make_shared<Meters>(),
        std::make_shared<zt41_plugin::local_notes::LocalNotes>(), width, [this] { return now; }, behind,
        std::move(keep)));
    if (behind) return;
    editing->draw();
    step();
    editing->draw();
  }
  ~Headless() {
    editing.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // One frame later (15 ms).
  void step() { now += std::chrono::milliseconds(15); }
};

void full_frame(benchmark::State& state, bool worn) {
  Headless h(worn);
  for (auto _ : state) {
    h.editing->composed.reset();
    h.step();
    benchmark::DoNotOptimize(h.editing->draw());
  }
}

void one_knob(benchmark::State& state, bool worn) {
  Headless h(worn);
  const auto w = static_cast<std::size_t>(h.editing->composed->width());
  const auto height = static_cast<std::size_t>(h.editing->composed->height());
  std::vector<std::uint32_t> screen(w * height);
  bool high = false;
  for (auto _ : state) {
    high = !high;
    h.params->cutoff.set_normalized_value(high ? 0.8f : 0.3f);
    h.step();
    h.editing->draw();
    // The presenter's damage path: each rectangle copied as 0xFFRRGGBB words.
    const canvas::Picture& frame = h.editing->frame();
    const std::vector<Damage> whole{{0, 0, frame.width(), frame.height()}};
    for (const Damage& d : h.editing->damage ? *h.editing->damage : whole) {
      for (std::int32_t y = std::max(d.y0, 0); y < std::min(d.y1, frame.height()); ++y) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(frame.row(y));
        for (std::int32_t x = std::max(d.x0, 0); x < std::min(d.x1, frame.width()); ++x) {
          const std::uint8_t* p = in + 4 * x;
          screen[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
              0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        }
      }
    }
    benchmark::DoNotOptimize(screen.data());
  }
}

void unchanged(benchmark::State& state, bool worn) {
  Headless h(worn);
  for (auto _ : state) {
    h.step();
    benchmark::DoNotOptimize(h.editing->draw());
  }
}

// Frames (drawn without waiting) until the window would show something, or
// until the full face is composed.
void until_shown(Editing& e) {
  while (!e.draw() && e.stand_in(e.physical_width, e.physical_height()) == nullptr) {
  }
}
// As the window does: a stand-in that comes is shown (the face's build
// waits for the first picture to be shown).
void until_face(Editing& e) {
  while (!e.face_ready() || !e.composed) {
    if (!e.draw() && !e.face_ready()) (void)e.stand_in(e.physical_width, e.physical_height());
  }
}

// A cold opening at the width of the benchmark's argument: building the
// editor and drawing frames until `until`. Between openings the picture
// cache is emptied as an editor's close empties it, unless `beside` (another
// editor open in the process, whose builds left their buffers cached).
void open_cold(benchmark::State& state, bool worn, void (*until)(Editing&), bool beside) {
  for (auto _ : state) {
    Headless h(worn, true, nullptr, static_cast<std::uint32_t>(state.range(0)));
    until(*h.editing);
    state.PauseTiming();
    h.editing.reset();
    if (!beside) canvas::BlockCache::shared().release();
    state.ResumeTiming();
  }
}

void open_first_frame(benchmark::State& state, bool worn) { open_cold(state, worn, until_shown, false); }
void open_full_face(benchmark::State& state, bool worn) { open_cold(state, worn, until_face, false); }
void open_beside_first_frame(benchmark::State& state, bool worn) { open_cold(state, worn, until_shown, true); }
void open_beside_full_face(benchmark::State& state, bool worn) { open_cold(state, worn, until_face, true); }

// Opening again in the same process: the last editor's face was kept.
void reopen(benchmark::State& state, bool worn) {
  auto keep = std::make_shared<zt41_panel::render::Keep>();
  {
    Headless first(worn, true, keep);
    until_face(*first.editing);
  }
  for (auto _ : state) {
    Headless h(worn, true, keep);
    until_face(*h.editing);
    state.PauseTiming();
    h.editing.reset();
    state.ResumeTiming();
  }
}

// One step of a resize drag (20 logical pixels wider or narrower), to the
// first frame shown at the new size or to the new face.
void resize_step(benchmark::State& state, bool worn, void (*until)(Editing&)) {
  Headless h(worn, true);
  Editing& e = *h.editing;
  until_face(e);
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    e.width = wide ? 1400 : 1380;
    e.physical_width = e.width;
    e.rescale();
    until(e);
    state.PauseTiming();
    until_face(e);
    state.ResumeTiming();
  }
}

void resize_first_frame(benchmark::State& state, bool worn) { resize_step(state, worn, until_shown); }
void resize_full_face(benchmark::State& state, bool worn) { resize_step(state, worn, until_face); }

// Frames at a window's pace (a few milliseconds apart, untimed) until the
// band shows the drawn keyboard; the longest frame, in seconds.
double frames_until_keyboard(Headless& h) {
  double longest = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h.step();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(h.editing->draw());
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  } while (!h.editing->strip_scene.keyboard);
  return longest;
}

// Times the frame after switching `h` to the drawn keyboard (called with the
// timing paused; leaves it running), then closes the editor untimed.
void time_switch(benchmark::State& state, Headless& h) {
  h.editing->keyboard_view = true;
  h.step();
  state.ResumeTiming();
  benchmark::DoNotOptimize(h.editing->draw());
  state.PauseTiming();
  h.editing.reset();
  state.ResumeTiming();
}

// The drawn keyboard's first appearance in an editor open for a while (its
// pictures decoded and the keyboard drawn behind meanwhile): the frame that
// first shows it.
void keyboard_first(benchmark::State& state, bool worn) {
  for (auto _ : state) {
    state.PauseTiming();
    Headless h(worn, true);
    until_face(*h.editing);
    while (!h.editing->lower_band().keyboard().drawn(worn)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      h.step();
      h.editing->draw();
    }
    time_switch(state, h);
  }
}

// The longest frame gap of switching to the drawn keyboard the moment the
// face is in place (the keyboard not yet drawn behind): every frame from the
// switch to the one that shows it. The time reported is that longest frame.
void keyboard_switch(benchmark::State& state, bool worn) {
  for (auto _ : state) {
    Headless h(worn, true);
    until_face(*h.editing);
    h.editing->keyboard_view = true;
    state.SetIterationTime(frames_until_keyboard(h));
  }
}

// Closing the editor just after a switch to the drawn keyboard, while the
// keyboard is drawn behind: the editor's end, which waits for that drawing.
void keyboard_close(benchmark::State& state, bool worn) {
  for (auto _ : state) {
    state.PauseTiming();
    Headless h(worn, true);
    until_face(*h.editing);
    (void)h.editing->key_materials->get();
    h.editing->keyboard_view = true;
    h.step();
    h.editing->draw();
    state.ResumeTiming();
    h.editing.reset();
  }
}

// The same switch in an editor that draws at once (tools, tests; the window
// did so too before the keyboard was drawn behind): the frame that shows it.
void keyboard_inline(benchmark::State& state, bool worn) {
  for (auto _ : state) {
    state.PauseTiming();
    Headless h(worn, false);
    (void)h.editing->key_materials->get();
    time_switch(state, h);
  }
}

// The decoding of the drawn keyboard's worn pictures, which the frame that
// first showed it used to wait for.
void keyboard_materials(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zt41_panel::keyboard::Materials::built_in());
}

BENCHMARK(keyboard_materials)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_first, look:clean, false)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_first, look:worn, true)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_switch, look:clean, false)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_switch, look:worn, true)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_close, look:clean, false)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_close, look:worn, true)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_inline, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyboard_inline, look:worn, true)->Unit(benchmark::kMillisecond);
// The sketch a cold opening shows first (the face's background at a quarter
// of the default width's scale), on one thread and on the build's threads.
void sketch(benchmark::State& state, bool worn) {
  const double s = 1536.0 / 3108 / 4;
  const unsigned threads = state.range(0) == 1 ? 1u : zt41_panel::render::build_threads();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zt41_panel::render::Renderer::sketch(worn ? 1 : 0, false, s, 1, threads));
  }
}

BENCHMARK_CAPTURE(sketch, look:clean, false)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sketch, look:worn, true)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_first_frame, look:clean, false)->Arg(1380)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_first_frame, look:worn, true)->Arg(1380)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_full_face, look:clean, false)->Arg(1380)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_full_face, look:worn, true)->Arg(1380)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_beside_first_frame, look:clean, false)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_beside_full_face, look:clean, false)->Arg(1513)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reopen, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reopen, look:worn, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resize_first_frame, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resize_first_frame, look:worn, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resize_full_face, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resize_full_face, look:worn, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_frame, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_frame, look:worn, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_knob, look:clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_knob, look:worn, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unchanged, look:clean, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(unchanged, look:worn, true)->Unit(benchmark::kMicrosecond);

} // namespace
