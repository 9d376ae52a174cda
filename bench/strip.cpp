// The lower band: a full repaint with warm caches, an unchanged frame, one
// readout, a frame of moving drops, the first render after a rescale; the
// keyboard's key redraw in both looks; the release-notes dialog. Names end in
// /scale:S. The renderers draw with the built-in pictures.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/zt41_panel/band_fixture.hpp"
#include "zt41_panel/keyboard.hpp"
#include "zt41_panel/strip_worn.hpp"
#include "zt41_panel/whats_new_view.hpp"

namespace {

namespace st = zt41_panel::strip;
namespace sw = zt41_panel::strip::worn;
namespace kb = zt41_panel::keyboard;

// Times drawing at three scales, each benchmark a plain function that `registered` wraps in a
// lambda and names. The strip benchmarks share the populated scene built here and a `Band`, and
// render once untimed so that the loop starts from a finished frame. What each then varies between
// iterations, be it a text, the time, the scale or nothing, decides which cost it shows. The
// keyboard and notes benchmarks follow the same pattern with their own renderer and target
// picture.
st::StripScene busy() {
    auto s = st::StripScene::default_();
    for (std::size_t r = 0; r < 8; ++r) s.readouts[r] = {"12.5", true};
    s.dots = {{-0.8, true}, {-0.3, true}, {0.2, false}, {0.7, true}};
    s.levels = {0.5, 0.8, 0, 1};
    s.preset.name = "Warm Brass Lead";
    s.preset.known = true;
    s.preset.favorite = true;
    s.preset.tall = true;
    s.hover = st::StripTarget::voice(0, 1);
    s.ring = 2;
    return s;
}

// Renderer and face are made for the same scale; the face is handed to each `render_at` call.
struct Band {
    sw::StripRenderer r;
    canvas::Picture face;
    explicit Band(double s) : r(band_fixture::band(s)), face(band_fixture::face(s)) {}
};

void full_repaint(benchmark::State& state, double s) {
    Band b(s);
    const auto scene = busy();
    b.r.render_at(scene, b.face, std::nullopt, 0);
    // The box covers the whole frame, and `paint` is called directly instead of going through
    // `render_at`.
    const sw::Box all{0, 0, b.r.frame().width(), b.r.frame().height()};
    for (auto _ : state) b.r.paint(scene, all);
}

void unchanged(benchmark::State& state, double s) {
    Band b(s);
    const auto scene = busy();
    b.r.render_at(scene, b.face, std::nullopt, 0);
    for (auto _ : state) benchmark::DoNotOptimize(b.r.render_at(scene, b.face, std::nullopt, 0));
}

void readout(benchmark::State& state, double s) {
    Band b(s);
    auto scene = busy();
    b.r.render_at(scene, b.face, std::nullopt, 0);
    int n = 0;
    for (auto _ : state) {
        // The scene starts with "12.5", so n = 0 writes "7.25" and n = 1 writes "12.5" again: the
        // text differs from the previous frame in each iteration, the first included.
        scene.readouts[5].text = (n++ & 1) ? "12.5" : "7.25";
        benchmark::DoNotOptimize(b.r.render_at(scene, b.face, std::nullopt, 0));
    }
}

void drops(benchmark::State& state, double s) {
    Band b(s);
    auto scene = busy();
    scene.doubled = true;
    scene.detune = 10; // the shimmer moves the drops every frame
    double t = 0;
    b.r.render_at(scene, b.face, std::nullopt, t);
    // The time advances before the call, so the first timed frame is at 1/30 s and not at the 0
    // already rendered.
    for (auto _ : state) benchmark::DoNotOptimize(b.r.render_at(scene, b.face, std::nullopt, t += 1.0 / 30));
}

void first_after_rescale(benchmark::State& state, double s) {
    Band b(s);
    const auto scene = busy();
    b.r.render_at(scene, b.face, std::nullopt, 0);
    int n = 0;
    for (auto _ : state) {
        // The first iteration moves off `s` and the next returns to it, so a call never gets the
        // scale already in place. At scale 2 the other value is 2.0000002, which leaves the amount
        // of drawing practically the same. The rescale itself is timed too.
        b.r.rescale((n++ & 1) ? s : s * 1.0000001);
        benchmark::DoNotOptimize(b.r.render_at(scene, b.face, std::nullopt, 0));
    }
}

void key(benchmark::State& state, double s, bool worn) {
    kb::Renderer r(s);
    auto target = *canvas::Picture::make(r.frame().width(), r.frame().height());
    const std::array<int, 4> all{0, 0, target.width(), target.height()};
    kb::KeyboardScene scene;
    scene.worn = worn;
    // Fills the whole target once, since the timed calls redraw only a small clip of it.
    r.over(target, scene, all);
    // The band passes its change box as the clip: the key's damage box.
    int n = 0;
    for (auto _ : state) {
        // Copied before the flip, because `damage` works from the scene before and after it.
        const kb::KeyboardScene before = scene;
        // Toggles one key per iteration in a cycle of four: 60, 61, 60 again, 61 again. Presses
        // and releases are therefore both measured.
        scene.held.flip(60 + (n++ % 2));
        const auto d = kb::damage(before, scene).at(0);
        // Takes 925 off y, scales to pixels and widens the box, because the casts cut off
        // fractions. At scale 1.5, x from 101 to 121 gives 151.5 and 181.5, cut to 151 and 181,
        // then widened to 150 and 183.
        const std::array<int, 4> clip{static_cast<int>(d.x0 * s) - 1, static_cast<int>((d.y0 - 925) * s) - 1,
                                      static_cast<int>(d.x1 * s) + 2, static_cast<int>((d.y1 - 925) * s) + 2};
        r.over(target, scene, clip);
    }
}

void notes(benchmark::State& state, double s) {
    // Static, so the fonts are built once and shared by all scales and repeated calls.
    static const zt41_panel::fonts::Fonts fonts;
    std::array<zt41_panel::whats_new::Section, 3> sections{
        zt41_panel::whats_new::Section{"Features", {}}, {"Performance improvements", {}}, {"Bug fixes", {}}};
    // Entries are dealt out in turn, 20 to each of the three sections.
    for (int i = 0; i < 60; ++i)
        sections[static_cast<std::size_t>(i % 3)].second.push_back(
            {"An entry of the release notes that is long enough to wrap onto a second line in the dialog box " +
                 std::to_string(i),
             {}});
    zt41_panel::whats_new::View view("0.2.8", "this release", sections);
    view.fit(fonts, false, 1775);
    const canvas::Picture face = band_fixture::face(s);
    canvas::Picture target = face;
    view.draw(target, fonts, s);
    for (auto _ : state) {
        state.PauseTiming();
        // The dialog is drawn onto the target, so a clean face is put back outside the timing;
        // otherwise each draw would land on the previous one.
        target = face;
        state.ResumeTiming();
        view.draw(target, fonts, s);
    }
}

// The initializer runs for its side effect, registering the benchmarks during static
// initialization; the value itself carries no information.
const bool registered = [] {
    for (const auto& [name, s] : {std::pair{"1", 1.0}, {"1.5", 1.5}, {"2", 2.0}}) {
        const std::string tail = std::string("/scale:") + name;
        // The lambdas run after this loop has ended, so they capture a copy of the scale. Their
        // parameter `st` hides the namespace alias of that name.
        const double sc = s;
        benchmark::RegisterBenchmark(("strip_full_repaint" + tail).c_str(), [sc](benchmark::State& st) {
            full_repaint(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("strip_unchanged" + tail).c_str(), [sc](benchmark::State& st) {
            unchanged(st, sc);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("strip_readout" + tail).c_str(), [sc](benchmark::State& st) {
            readout(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("strip_drops" + tail).c_str(), [sc](benchmark::State& st) {
            drops(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("strip_first_after_rescale" + tail).c_str(), [sc](benchmark::State& st) {
            first_after_rescale(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("keyboard_worn_key" + tail).c_str(), [sc](benchmark::State& st) {
            key(st, sc, true);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("keyboard_clean_key" + tail).c_str(), [sc](benchmark::State& st) {
            key(st, sc, false);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("notes_draw" + tail).c_str(), [sc](benchmark::State& st) {
            notes(st, sc);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
