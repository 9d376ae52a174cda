// The worker pool: ten POLY lanes at HI and ULTRA in 128-sample blocks played
// on the audio thread against pools of 2 and 4 workers; a MONO ULTRA lane on
// its part threads against in-line; building a pool of 9 workers with one
// part-thread set; and one dispatch of ten lanes that do no work.
//
// Compare figures as the minimum over interleaved runs, for example
//   bench_pool --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
// The engines pass no block period: no thread is promoted and none reserved.
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "block_timing.hpp"
#include "zt41_plugin/engine/engine.hpp"
#include "zt41_plugin/pool/crew.hpp"

namespace {

using zt41_plugin::engine::Controls;
using zt41_plugin::engine::Cores;
using zt41_plugin::engine::Engine;
using zt41_plugin::engine::key_event;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 128;
constexpr double PERIOD_US = 1e6 * BLOCK / RATE;

// Too few fast cores for split voices: POLY lanes play whole on the workers.
constexpr Cores NO_SPLIT{8, 4};
// Enough fast cores for a split voice, whatever this machine has.
constexpr Cores SPLIT{8, 8};

std::unique_ptr<Engine> engine(bool poly, bool ultra, Cores cores, unsigned workers, bool start) {
  Controls c;
  c.poly = poly;
  c.voices = 10;
  c.lo = false;
  c.ultra = ultra;
  c.width = 0.5;
  auto e = std::make_unique<Engine>(cores);
  e->set(c);
  e->prepare(1, RATE);
  if (start) e->start_workers(workers, std::nullopt);
  const int keys = poly ? 10 : 1;
  for (int k = 0; k < keys; ++k) e->event(key_event(static_cast<std::uint32_t>(48 + 3 * k), true));
  return e;
}

void blocks(benchmark::State& state, Engine& e) {
  std::array<float, BLOCK> left{}, right{};
  for (int i = 0; i < 40; ++i) { // past the attacks and the fade-in
    e.render({}, left, right);
    e.end_block(BLOCK);
  }
  bench::time_blocks(state, PERIOD_US, [&] {
    e.render({}, left, right);
    e.end_block(BLOCK);
    benchmark::DoNotOptimize(left.data());
  });
  state.counters["workers"] = e.pool ? static_cast<double>(e.pool->worker_count()) : 0.0;
  state.counters["sets"] = e.pool ? static_cast<double>(e.pool->sets.size()) : 0.0;
}

// POLY 10; range(0) workers (0: in-line), range(1) 1 for ULTRA, 0 for HI.
void BM_Poly10(benchmark::State& state) {
  const auto workers = static_cast<unsigned>(state.range(0));
  auto e = engine(true, state.range(1) != 0, NO_SPLIT, workers, workers > 0);
  blocks(state, *e);
}
BENCHMARK(BM_Poly10)
    ->ArgNames({"workers", "ultra"})
    ->ArgsProduct({{0, 2, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// MONO ULTRA: range(0) 1 plays lane 0 on part threads, 0 in-line.
void BM_MonoUltra(benchmark::State& state) {
  const bool split = state.range(0) != 0;
  auto e = engine(false, true, split ? SPLIT : NO_SPLIT, 0, split);
  if (split && (!e->pool || e->pool->sets.empty())) {
    state.SkipWithError("the part threads could not be started");
    return;
  }
  blocks(state, *e);
}
BENCHMARK(BM_MonoUltra)->ArgName("split")->Arg(0)->Arg(1)->UseManualTime()->Iterations(300)->Unit(
    benchmark::kMicrosecond);

// Building a pool of 9 workers and one part-thread set (dropping it is not
// timed).
void BM_CrewStart(benchmark::State& state) {
  auto e = engine(true, true, SPLIT, 0, false);
  std::vector<std::shared_ptr<zt41_plugin::engine::Lane>> lanes;
  for (const auto& s : e->lanes) lanes.push_back(s.lane);
  zt41_plugin::pool::Crew crew(zt41_plugin::pool::BUDGET, SPLIT.fast);
  const std::uint64_t plan = crew.plan(lanes, 9, std::nullopt, e->lanes[0].lane->playing.voice);
  std::unique_ptr<zt41_plugin::pool::Pool> pool;
  for (auto _ : state) {
    pool = crew.start(plan, true, true);
    state.PauseTiming();
    if (pool) {
      state.counters["workers"] = static_cast<double>(pool->worker_count());
      state.counters["sets"] = static_cast<double>(pool->sets.size());
    }
    pool.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CrewStart)->Iterations(10)->Unit(benchmark::kMillisecond);

// One `Pool::play` of ten lanes that write zeros without stepping a voice:
// what posting, waking, claiming and waiting cost. range(0) workers.
void BM_PoolDispatch(benchmark::State& state) {
  auto e = engine(true, false, NO_SPLIT, static_cast<unsigned>(state.range(0)), true);
  if (!e->pool) {
    state.SkipWithError("no pool");
    return;
  }
  for (auto& s : e->lanes) {
    std::lock_guard lock(s.lane->lock);
    s.lane->playing.needs_restore = true;
  }
  const std::array<std::size_t, 10> list{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const zt41_plugin::engine::Playing::Buffer input{};
  const auto settings = e->lane_settings();
  bench::time_blocks(state, PERIOD_US, [&] {
    auto played = e->pool->play(list, BLOCK, input, settings, std::nullopt, RATE);
    benchmark::DoNotOptimize(played);
  });
  state.counters["workers"] = static_cast<double>(e->pool->worker_count());
}
BENCHMARK(BM_PoolDispatch)->ArgName("workers")->Arg(2)->Arg(4)->UseManualTime()->Iterations(20000)->Unit(
    benchmark::kMicrosecond);

} // namespace
