// The built-in pictures: decoding and deriving the whole store once, and one
// 110-pixel knob from the store, resampled (a cache miss) or cached (a hit).
#include <benchmark/benchmark.h>

#include "zt41_panel/skin.hpp"

namespace {

using zt41_panel::skin::Kind;
using zt41_panel::skin::Pictures;

void BM_PicturesLoad(benchmark::State& state) {
    for (auto _ : state) {
        Pictures p = Pictures::load();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PicturesLoad)->Unit(benchmark::kMillisecond);

// A miss: the cache is emptied first (freeing one 110 x 110 entry), so every
// request resamples the 512-pixel knob.
void BM_PartKnobMiss(benchmark::State& state) {
    Pictures p = Pictures::load();
    for (auto _ : state) {
        p.clear_cache();
        benchmark::DoNotOptimize(&p.part(Kind::FlutedKnob, 110, 110));
    }
}
BENCHMARK(BM_PartKnobMiss)->Unit(benchmark::kMicrosecond);

// A hit in a full cache whose knob entry is the last of 72 looked at.
void BM_PartKnobHit(benchmark::State& state) {
    Pictures p = Pictures::load();
    for (std::uint32_t i = 1; i < Pictures::cache_limit; ++i) p.part(Kind::Screw, i, i);
    p.part(Kind::FlutedKnob, 110, 110);
    for (auto _ : state) benchmark::DoNotOptimize(&p.part(Kind::FlutedKnob, 110, 110));
}
BENCHMARK(BM_PartKnobHit)->Unit(benchmark::kNanosecond);

} // namespace
