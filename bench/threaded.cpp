// One ULTRA voice, a sustained note at 48 kHz, played in 128-sample chunks:
// in-line `Voice::tick_at` on this thread against `Helpers::play` on the five
// part threads.
//
// Counters: "ns_per_sample" (wall time per output sample), "x_realtime"
// (seconds of audio per second of wall time), "min_us", "p50_us" and
// "p99_us" (chunk times; the best chunk shows the split when every part
// thread was on a CPU). The part threads spin while they wait, so the split voice needs six
// free CPUs; with fewer the split benchmark is reported as skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <vector>

#include "zt41/panel.hpp"
#include "zt41/threaded.hpp"
#include "zt41/voice.hpp"
#include "zt41_rt/cores.hpp"
#include "zt41_rt/thread.hpp"

namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t CHUNK = 128;

// Three oscillators, the filter half open, MIDI 57 held past its attack.
zt41::voice::Voice sustained() {
  zt41::voice::Voice v = zt41::voice::Voice::prototype(RATE);
  v.panel.osc[1].on = true;
  v.panel.osc[2].on = true;
  v.panel.osc[1].waveform = zt41::voice::Waveform::Square;
  v.panel.osc[2].waveform = zt41::voice::Waveform::Triangle;
  v.panel.cutoff = 0.5;
  v.panel.quality = zt41::voice::Quality::NoCompromises;
  v.note(57, true);
  for (int i = 0; i < 4800; ++i) v.tick_jacks(zt41::voice::Jacks{});
  return v;
}

void report(benchmark::State& state, std::vector<double>& chunk_ns) {
  if (chunk_ns.empty()) return;
  double total = 0;
  for (const double t : chunk_ns) total += t;
  std::sort(chunk_ns.begin(), chunk_ns.end());
  const auto at = [&](double q) {
    return chunk_ns[std::min(chunk_ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(chunk_ns.size())))];
  };
  const double samples = static_cast<double>(chunk_ns.size() * CHUNK);
  state.counters["ns_per_sample"] = total / samples;
  state.counters["x_realtime"] = (samples / RATE) / (total * 1e-9);
  state.counters["min_us"] = chunk_ns.front() / 1000.0;
  state.counters["p50_us"] = at(0.50) / 1000.0;
  state.counters["p99_us"] = at(0.99) / 1000.0;
}

void BM_UltraInLine(benchmark::State& state) {
  zt41::voice::Voice v = sustained();
  const zt41::voice::Jacks jacks{};
  std::array<double, CHUNK> out{};
  std::vector<double> chunk_ns;
  chunk_ns.reserve(1 << 16);
  for (auto _ : state) {
    const std::uint64_t t0 = zt41_rt::now_ns();
    for (std::size_t i = 0; i < CHUNK; ++i) out[i] = v.tick_at(jacks).output;
    benchmark::DoNotOptimize(out);
    if (chunk_ns.size() < chunk_ns.capacity()) chunk_ns.push_back(static_cast<double>(zt41_rt::now_ns() - t0));
  }
  report(state, chunk_ns);
}
BENCHMARK(BM_UltraInLine)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_UltraSplit(benchmark::State& state) {
  if (zt41_rt::cores().count < 6) {
    state.SkipWithError("skipped: fewer than 6 CPUs");
    for (auto _ : state) {
    }
    return;
  }
  zt41::voice::Voice v = sustained();
  auto helpers = zt41::threaded::Helpers::make(v);
  if (!helpers) {
    state.SkipWithError("the part threads could not be started");
    for (auto _ : state) {
    }
    return;
  }
  static const std::array<zt41::voice::Jacks, CHUNK> jacks{};
  std::array<double, CHUNK> out{};
  std::array<std::uint8_t, CHUNK> gates{};
  std::vector<double> chunk_ns;
  chunk_ns.reserve(1 << 16);
  std::uint64_t failures = 0;
  for (auto _ : state) {
    const std::uint64_t t0 = zt41_rt::now_ns();
    failures += helpers->play(v, {}, jacks, out, gates);
    benchmark::DoNotOptimize(out);
    if (chunk_ns.size() < chunk_ns.capacity()) chunk_ns.push_back(static_cast<double>(zt41_rt::now_ns() - t0));
  }
  report(state, chunk_ns);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_UltraSplit)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

} // namespace
