// The main panel renderer: a full redraw with warm caches, a preset load
// (every value new on every frame), the first render
// after a change of scale, one knob, rocker or wheel moved, an unchanged
// scene and one tick of the worn ULTRA window; clean and worn at scales 1,
// 1.5 and 2. Also the worn background drawn with the built-in pictures, and
// its grain fill through the rasteriser against the direct resampling.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/skin.hpp"

namespace {

namespace render = zt41_panel::render;
namespace controls = zt41_panel::controls;

render::Scene base() {
    render::Scene s;
    s.values[*controls::index("pitch_wheel")] = 0.5;
    s.wheels = {0.5, 0};
    s.power = true;
    s.opening.hi = 1;
    return s;
}

// Every fixed slot differs from base(): all values, the lamps and the window.
render::Scene other() {
    render::Scene s = base();
    for (double& v : s.values) v = 1;
    s.values[*controls::index("pitch_wheel")] = 0.5;
    s.wheels = {0.8, 0.6};
    s.power = false;
    s.overload = 1;
    s.opening = {};
    s.opening.ultra = 1;
    s.opening.level = 0.5;
    return s;
}

// One renderer per look and scale, kept between benchmarks (caches warm).
render::Renderer& renderer(std::uint8_t look, double scale) {
    static std::map<std::pair<int, int>, std::unique_ptr<render::Renderer>> all;
    auto& r = all[{look, static_cast<int>(scale * 100)}];
    if (!r) {
        r = std::make_unique<render::Renderer>(render::Renderer::with_look(look, false, scale, 1));
        r->render(base());
        r->render(other());
    }
    return *r;
}

double scale_of(const benchmark::State& state) { return static_cast<double>(state.range(1)) / 100.0; }
std::uint8_t look_of(const benchmark::State& state) { return static_cast<std::uint8_t>(state.range(0)); }

void FullRedraw(benchmark::State& state) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    const render::Scene a = base(), b = other();
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.render(flip ? a : b));
        flip = !flip;
    }
}

// A preset load: every value new on every frame (no two frames alike), so
// that only what is kept of a few forms (switch positions, lamps) is reused.
void PresetLoad(benchmark::State& state) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    render::Scene s = base();
    std::uint32_t seed = 1;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    for (auto _ : state) {
        for (double& v : s.values) v = next();
        s.wheels = {next(), next()};
        s.power = next() < 0.5;
        s.overload = next();
        benchmark::DoNotOptimize(r.render(s));
    }
}

// Alternates two scenes that differ in one control's value.
void Alternate(benchmark::State& state, std::string_view id, double v0, double v1) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    render::Scene a = base(), b = base();
    a.values[*controls::index(id)] = v0;
    b.values[*controls::index(id)] = v1;
    r.render(a);
    r.render(b);
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.render(flip ? a : b));
        flip = !flip;
    }
}
void OneKnob(benchmark::State& state) { Alternate(state, "cutoff", 0.3, 0.6); }
void OneRocker(benchmark::State& state) { Alternate(state, "osc1_on", 0, 1); }
void OneWheel(benchmark::State& state) { Alternate(state, "mod_wheel", 0.2, 0.7); }

void Unchanged(benchmark::State& state) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    const render::Scene a = base();
    r.render(a);
    for (auto _ : state) benchmark::DoNotOptimize(r.render(a));
}

void FirstRenderAfterRescale(benchmark::State& state) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    const double s = scale_of(state);
    const render::Scene a = base();
    bool flip = false;
    for (auto _ : state) {
        r.rescale(s, flip ? 1.0 : 2.0); // a new factor drops every cache
        benchmark::DoNotOptimize(r.render(a));
        flip = !flip;
    }
    r.rescale(s, 1);
}

// The same after a change of scale (to 2 % larger and back): the last
// background's buffers have the wrong size, so every buffer is new.
void FirstRenderAfterNewScale(benchmark::State& state) {
    render::Renderer& r = renderer(look_of(state), scale_of(state));
    const double s = scale_of(state);
    const render::Scene a = base();
    bool flip = false;
    for (auto _ : state) {
        r.rescale(flip ? s : s * 1.02, 1);
        benchmark::DoNotOptimize(r.render(a));
        flip = !flip;
    }
    r.rescale(s, 1);
}

void WornUltraTick(benchmark::State& state) {
    render::Renderer& r = renderer(1, scale_of(state));
    render::Scene a = base();
    a.opening = {};
    a.opening.ultra = 1;
    a.opening.level = 0.8;
    int tick = 0;
    for (auto _ : state) {
        a.opening.ultra_time = 10 + ++tick / 30.0;
        benchmark::DoNotOptimize(r.render(a));
    }
}

void WornBackgroundWithPictures(benchmark::State& state) {
    render::Renderer& r = renderer(1, scale_of(state));
    for (auto _ : state) r.draw_background();
}

// The worn face's grain fill of the panel area at scale 1: through the
// rasteriser (argument 0) or resampled directly (argument 1).
void WornGrainFill(benchmark::State& state) {
    static const auto pictures = zt41_panel::skin::Pictures::load();
    const canvas::Picture& face = pictures.face();
    const auto size = render::background_size(1);
    canvas::Picture target = *canvas::Picture::make(size.width, size.height);
    const float f = 640.0f / static_cast<float>(face.width());
    const canvas::Transform t = canvas::Transform::translate(0, 130.0f) * canvas::Transform::scale(f);
    for (auto _ : state) {
        if (state.range(0) == 0 || !render::fill_resampled(target, face, 0, 130, 3108, 795, t))
            render::fill(target, face, 0, 130, 3108, 795, t);
        benchmark::DoNotOptimize(target.row(500)[100]);
    }
}

const std::vector<std::vector<std::int64_t>> looks_and_scales{{0, 1}, {100, 150, 200}};

BENCHMARK(FullRedraw)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMillisecond);
BENCHMARK(PresetLoad)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMillisecond);
BENCHMARK(OneKnob)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneRocker)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneWheel)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(Unchanged)->ArgsProduct(looks_and_scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstRenderAfterRescale)->ArgsProduct(looks_and_scales)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstRenderAfterNewScale)->ArgsProduct({{0, 1}, {100}})->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(WornUltraTick)->ArgsProduct({{1}, {100, 150, 200}})->Unit(benchmark::kMillisecond);
BENCHMARK(WornGrainFill)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(WornBackgroundWithPictures)->ArgsProduct({{1}, {100}})->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
