// Building the prototype voice of a sample rate that the process has not
// built yet: what a realtime activation at a new rate waits for before its
// first note can sound (the plug-in builds it on its preparation thread).
//
// The first benchmark is the first build of the process, which also makes
// every process-wide table the voice shares (converter, filter and VCA
// tables); it runs once per process, so compare builds as the minimum over
// interleaved runs of whole processes. The others build a fresh rate in a
// warm process: every iteration asks for a rate never asked before (the
// named rate moved by a few parts in 10^12, the same work as the rate itself),
// so each one builds the voice and its rate-dependent tables.
//
// Times are wall-clock: the build spreads over threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "zt41/voice.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Rates handed out so far, so that no two iterations share one.
std::uint64_t asked = 0;

double fresh_rate(double near) { return near * (1.0 + 1e-12 * static_cast<double>(++asked)); }

void build(benchmark::State& state, double rate) {
  const auto t0 = Clock::now();
  const zt41::voice::Voice v = zt41::voice::Voice::prototype(rate);
  const auto t1 = Clock::now();
  benchmark::DoNotOptimize(v.last_output);
  state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

// Registered first: nothing is built yet.
void BM_PrototypeFirstInProcess(benchmark::State& state) {
  for (auto _ : state) build(state, 48000.0);
}
BENCHMARK(BM_PrototypeFirstInProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A new rate near the argument (Hz) once the process has built another.
void BM_PrototypeFreshRate(benchmark::State& state) {
  const auto near = static_cast<double>(state.range(0));
  for (auto _ : state) build(state, fresh_rate(near));
}
BENCHMARK(BM_PrototypeFreshRate)
    ->Arg(48000)
    ->Arg(44100)
    ->Arg(96000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
