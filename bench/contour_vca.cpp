// Cost of the contour generators and the VCA per output sample, and the
// build time of the VCA drive table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "zt41/contour.hpp"
#include "zt41/ulp.hpp"
#include "zt41/vca.hpp"

namespace {

using zt41::contour::ContourInputs;
using zt41::contour::Contours;

constexpr double RATE = 48000.0;

// Contours ticked as the voice ticks them: every 2 samples at the highest
// quality, every 8 in fast mode. One benchmark iteration is one sample.
struct ContourRig {
  Contours c;
  int every;
  ContourInputs in{1e3, 100e3, 0.5, 1e3, 100e3, 0.8, false, false};
  explicit ContourRig(bool fast) : every(fast ? 8 : 2) {
    c.set_step(every / RATE);
    if (fast) c.set_tolerances(1e-9, 1e-9);
    c.set_fast(fast);
  }
};

// Sounding: gate held for 0.25 s, released for 0.25 s, over and over.
void BM_ContoursSounding(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  zt41::ulp::FastScope scope(fast);
  ContourRig r(fast);
  const int half = static_cast<int>(0.25 * RATE);
  int k = 0, n = 0;
  for (auto _ : state) {
    if (++k == r.every) {
      k = 0;
      benchmark::DoNotOptimize(r.c.tick((n / half) % 2 == 0, r.in));
    }
    ++n;
  }
  state.SetLabel(fast ? "HI" : "ULTRA");
}
BENCHMARK(BM_ContoursSounding)->Arg(0)->Arg(1);

// At rest: settled for 6 s of circuit time, then unchanged inputs.
void BM_ContoursAtRest(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  zt41::ulp::FastScope scope(fast);
  ContourRig r(fast);
  for (int i = 0; i < static_cast<int>(6.0 * RATE / r.every); ++i) r.c.tick(false, r.in);
  int k = 0;
  for (auto _ : state) {
    if (++k == r.every) {
      k = 0;
      benchmark::DoNotOptimize(r.c.tick(false, r.in));
    }
  }
  state.SetLabel(fast ? "HI" : "ULTRA");
}
BENCHMARK(BM_ContoursAtRest)->Arg(0)->Arg(1);

// Control and signal side of the VCA for one sample: the full path at the
// highest quality, the drive table at HI. The control input sweeps like a
// contour (a slow ramp with jumps), the input is a 440 Hz tone.
void BM_VcaSample(benchmark::State& state) {
  const bool hi = state.range(0) != 0;
  zt41::ulp::FastScope scope(hi);
  zt41::vca::Vca control(zt41::vca::VcaCircuit::standard(), RATE, 0.0);
  if (hi) control.prepare_potato();
  control.set_potato(hi);
  control.set_fast(hi);
  zt41::vca::Vca signal = control;
  int n = 0;
  for (auto _ : state) {
    const double t = n / RATE;
    const double x = 4.0 + 3.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
    const double in = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
    benchmark::DoNotOptimize(signal.signal(control.control(x), in));
    if (++n == static_cast<int>(RATE)) n = 0;
  }
  state.SetLabel(hi ? "HI (table)" : "ULTRA (full path)");
}
BENCHMARK(BM_VcaSample)->Arg(0)->Arg(1);

void BM_DriveTableBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto t = zt41::vca::DriveTable::build(zt41::vca::VcaCircuit::standard(), 25.0);
    benchmark::DoNotOptimize(t.direct.data());
  }
}
BENCHMARK(BM_DriveTableBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
