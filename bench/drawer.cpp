// The drawer: the pointer moving one preset row, an unchanged frame, the first
// render with the still ready, making the still, loading the pictures, and a
// new renderer's first render waiting on its loader thread. Names end in
// /scale:S.
#include <benchmark/benchmark.h>

#include <string>

#include "zt41_panel/presets/drawer_renderer.hpp"

namespace {

using namespace zt41_panel::presets;
using namespace zt41_panel::presets::drawer;

DrawerScene browsing() {
    DrawerScene s;
    for (int i = 0; i < 30; ++i) s.tags.push_back({"tag" + std::to_string(i), i == 2});
    for (int i = 0; i < 40; ++i)
        s.rows.push_back(Row{"Warm Brass Lead " + std::to_string(i), "bass lead warm", std::nullopt, i % 3 == 0, i == 3});
    s.total = 60;
    s.current = Current{"Warm Brass Lead 3", "bass lead warm", std::nullopt, true};
    s.update = {"A NEWER RELEASE IS OUT", "GET 0.3.0", 1};
    s.message = "Loaded.";
    return s;
}

// The pictures, loaded once for the benchmarks that make stills themselves.
const Pictures& pictures() {
    static const Pictures p = Pictures::load();
    return p;
}

void hover_row(benchmark::State& state, double s) {
    DrawerRenderer r(s);
    DrawerScene scene = browsing();
    r.render(scene);
    std::size_t row = 4;
    for (auto _ : state) {
        row = row == 4 ? 5 : 4;
        scene.hover = DrawerTarget::row(row);
        benchmark::DoNotOptimize(r.render(scene));
    }
}

void unchanged(benchmark::State& state, double s) {
    DrawerRenderer r(s);
    const DrawerScene scene = browsing();
    r.render(scene);
    for (auto _ : state) benchmark::DoNotOptimize(r.render(scene));
}

void first_render(benchmark::State& state, double s) {
    DrawerRenderer r(s);
    const DrawerScene scene = browsing();
    r.render(scene);
    const Still held = r.still();  // keeps the still shared while the renderer lets go of it
    for (auto _ : state) {
        r.rescale(s * 2);
        r.rescale(s);
        benchmark::DoNotOptimize(r.render(scene));
    }
}

void still(benchmark::State& state, double s) {
    const Pictures& p = pictures();
    for (auto _ : state) benchmark::DoNotOptimize(make_still(p, s));
}

void pictures_load(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Pictures::load());
}

// A new renderer and its first render, with no still held anywhere: the
// render waits for the loader's pictures and still.
void loader_wait(benchmark::State& state, double s) {
    const DrawerScene scene = browsing();
    for (auto _ : state) {
        DrawerRenderer r(s);
        benchmark::DoNotOptimize(r.render(scene));
    }
}

const bool registered = [] {
    benchmark::RegisterBenchmark("drawer_pictures_load", pictures_load)->Unit(benchmark::kMillisecond);
    for (const auto& [name, s] : {std::pair{"1", 1.0}, {"1.5", 1.5}, {"2", 2.0}}) {
        const std::string tail = std::string("/scale:") + name;
        const double sc = s;
        benchmark::RegisterBenchmark(("drawer_hover_row" + tail).c_str(), [sc](benchmark::State& st) {
            hover_row(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("drawer_unchanged" + tail).c_str(), [sc](benchmark::State& st) {
            unchanged(st, sc);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("drawer_first_render" + tail).c_str(), [sc](benchmark::State& st) {
            first_render(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("drawer_still" + tail).c_str(), [sc](benchmark::State& st) {
            still(st, sc);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("drawer_loader_wait" + tail).c_str(), [sc](benchmark::State& st) {
            loader_wait(st, sc);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
