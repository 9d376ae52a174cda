// The voice engine's block cost: 128-sample blocks at 48 kHz for each
// voicing and quality, with mean, median, 99th percentile and maximum in
// microseconds and the mean as a share of the 2.667 ms block period; and the
// cost of preparing the lanes and filling the spare voices.
#include <array>
#include <memory>

#include <benchmark/benchmark.h>

#include "block_timing.hpp"
#include "zt41_plugin/engine/engine.hpp"

namespace {

using zt41_plugin::engine::Controls;
using zt41_plugin::engine::Engine;
using zt41_plugin::engine::key_event;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 128;
constexpr double PERIOD_US = 1e6 * BLOCK / RATE; // 2666.7 us

enum Voicing { MONO, UNISON, POLY };
enum Quality { LO, HI, ULTRA };

std::unique_ptr<Engine> playing_engine(Voicing voicing, Quality quality) {
  Controls c;
  c.poly = voicing == POLY;
  c.unison = voicing == UNISON;
  c.voices = 10;
  c.lo = quality == LO;
  c.ultra = quality == ULTRA;
  c.width = 0.5;
  auto e = std::make_unique<Engine>();
  e->set(c);
  e->prepare(1, RATE);
  const int keys = voicing == POLY ? 10 : 1;
  for (int k = 0; k < keys; ++k) e->event(key_event(static_cast<std::uint32_t>(48 + 3 * k), true));
  return e;
}

void blocks(benchmark::State& state, Voicing voicing, Quality quality) {
  auto e = playing_engine(voicing, quality);
  std::array<float, BLOCK> left{}, right{};
  // Past the attacks and the fade-in.
  for (int i = 0; i < 40; ++i) {
    e->render({}, left, right);
    e->end_block(BLOCK);
  }
  bench::time_blocks(state, PERIOD_US, [&] {
    e->render({}, left, right);
    e->end_block(BLOCK);
    benchmark::DoNotOptimize(left.data());
  });
}

void BM_Poly10Lo(benchmark::State& s) { blocks(s, POLY, LO); }
void BM_Poly10Hi(benchmark::State& s) { blocks(s, POLY, HI); }
void BM_Unison10Hi(benchmark::State& s) { blocks(s, UNISON, HI); }
void BM_MonoLo(benchmark::State& s) { blocks(s, MONO, LO); }
void BM_MonoHi(benchmark::State& s) { blocks(s, MONO, HI); }
void BM_MonoUltra(benchmark::State& s) { blocks(s, MONO, ULTRA); }

BENCHMARK(BM_Poly10Lo)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Poly10Hi)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unison10Hi)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonoLo)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonoHi)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonoUltra)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// A fresh engine's lanes (prototype voices cached after the first build).
void BM_PrepareFirst(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;
    e.prepare(1, RATE);
    benchmark::DoNotOptimize(e.lanes.data());
  }
}
BENCHMARK(BM_PrepareFirst)->Iterations(5)->Unit(benchmark::kMillisecond);

// Preparing again at the same rate and seed: the lanes are re-seeded in place.
void BM_PrepareRepeated(benchmark::State& state) {
  Engine e;
  e.prepare(1, RATE);
  for (auto _ : state) e.prepare(1, RATE);
}
BENCHMARK(BM_PrepareRepeated)->Unit(benchmark::kMicrosecond);

// Filling ten empty spare slots.
void BM_SparesMake(benchmark::State& state) {
  zt41_plugin::engine::Spares warm;
  warm.make(RATE);
  for (auto _ : state) {
    zt41_plugin::engine::Spares spares;
    spares.make(RATE);
    benchmark::DoNotOptimize(&spares);
  }
}
BENCHMARK(BM_SparesMake)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
