// Cost per sample of one oscillator core at the two circuit qualities (4x
// oversampled with the exact converter solve; 1x with the converter table
// and the table exponential), and of the reverse-sawtooth shaper as a full
// netlist and as its reduced two-unknown model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "zt41/revsaw.hpp"
#include "zt41/ulp.hpp"
#include "zt41/vco.hpp"

namespace {

constexpr double RATE = 48000;
// Input current of about 680 Hz.
constexpr double INPUT = 4e-4;

// state.range(0): 0 steady input (the converter memo hits), 1 a slow vibrato
// (a new converter solve every sample).
double input_at(const benchmark::State& state, std::size_t n) {
  if (state.range(0) == 0) return INPUT;
  return INPUT * (1.0 + 0.002 * std::sin(static_cast<double>(n) * 1e-3));
}

void BM_VcoUltra(benchmark::State& state) {
  zt41::vco::Vco osc(4, RATE);
  zt41::ulp::FastScope fast(false);
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(osc.tick(input_at(state, n++), 0.0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VcoUltra)->Arg(0)->Arg(1);

void BM_VcoHi(benchmark::State& state) {
  zt41::vco::Vco osc(4, RATE);
  osc.prepare(1);
  osc.set_oversample(1);
  osc.table_mode = true;
  zt41::ulp::FastScope fast(true);
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(osc.tick(input_at(state, n++), 0.0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VcoHi)->Arg(0)->Arg(1);

// One second of an oscillator's ramp output at about 680 Hz.
std::vector<double> ramp() {
  zt41::vco::Vco osc(4, RATE);
  std::vector<double> r(static_cast<std::size_t>(RATE));
  for (double& v : r) v = osc.tick(INPUT, 0.0).ramp;
  return r;
}

void BM_RevSaw(benchmark::State& state) {
  const bool reduced = state.range(0) != 0;
  const auto input = ramp();
  auto made = zt41::revsaw::RevSaw::make(zt41::revsaw::VOICE_COMPONENTS, RATE);
  if (!made) {
    state.SkipWithError("no operating point");
    return;
  }
  zt41::revsaw::RevSaw shaper = *made;
  shaper.set_quality(reduced ? zt41::voice::Quality::Potato : zt41::voice::Quality::NoCompromises);
  zt41::ulp::FastScope fast(reduced);
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shaper.tick(input[n]));
    if (++n == input.size()) n = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(reduced ? "reduced model" : "full netlist");
}
BENCHMARK(BM_RevSaw)->Arg(0)->Arg(1);

} // namespace
