// AUTO GAIN: one probe render at LO and at HI/ULTRA (the full circuit) at
// 48 kHz, a whole five-render measurement at LO, and the sound identity.
#include <optional>

#include <benchmark/benchmark.h>

#include "zt41_plugin/drive.hpp"

namespace {

using zt41_plugin::engine::Controls;
using zt41_plugin::engine::Probe;

Controls controls(bool lo) {
  Controls c;
  c.lo = lo;
  return c;
}

void BM_ProbeEnergy(benchmark::State& state) {
  const Probe probe(controls(state.range(0) != 0), 48000.0);
  for (auto _ : state) benchmark::DoNotOptimize(probe.energy(12.0));
  state.SetLabel(state.range(0) != 0 ? "LO" : "HI/ULTRA");
}
BENCHMARK(BM_ProbeEnergy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Measurement(benchmark::State& state) {
  const Controls c = controls(state.range(0) != 0);
  const std::uint64_t id = zt41_plugin::drive::sound(c);
  for (auto _ : state) {
    const auto cal = zt41_plugin::drive::Calibration::default_();
    cal.store->set_rate(48000.0);
    cal.store->ask(id, c);
    std::optional<zt41_plugin::drive::Job> job;
    while (cal.step(job)) {
    }
    benchmark::DoNotOptimize(cal.store->saved());
  }
  state.SetLabel(state.range(0) != 0 ? "LO" : "HI/ULTRA");
}
BENCHMARK(BM_Measurement)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Sound(benchmark::State& state) {
  const Controls c;
  for (auto _ : state) benchmark::DoNotOptimize(zt41_plugin::drive::sound(c));
}
BENCHMARK(BM_Sound);

} // namespace
