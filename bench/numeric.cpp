// Cost of the numeric base: the table exponential against the library
// exponential, one transistor evaluation, and a factor-4 decimator per output
// sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "zt41/devices.hpp"
#include "zt41/resample.hpp"
#include "zt41/ulp.hpp"

namespace {

// Arguments spread over the range the device laws see (exponents to 80).
std::vector<double> arguments() {
  std::vector<double> x(1024);
  // 389 is odd, so i * 389 mod 1024 visits all 1024 steps once in scattered order: i = 1, 2, 3
  // give about 5.6, 51.2 and -23.2. The largest value stays just below 80.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -40.0 + 120.0 * double((i * 389) % 1024) / 1024.0;
  return x;
}

void BM_TableExp(benchmark::State& state) {
  const auto x = arguments();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zt41::ulp::table_exp(x[i]));
    // The mask wraps 1023 back to 0 and works only while arguments() returns exactly 1024 values,
    // a power of two.
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_TableExp);

void BM_FastSwitchExp(benchmark::State& state) {
  const auto x = arguments();
  // Declared before the loop so that it outlives it and every timed call runs under the setting
  // chosen by the argument.
  zt41::ulp::FastScope fast(state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zt41::ulp::exp(x[i]));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_FastSwitchExp)->Arg(0)->Arg(1)->ArgName("fast");

// Same arguments and index walk as the other two exponentials, so the loop overhead cancels when
// the times are compared.
void BM_LibraryExp(benchmark::State& state) {
  const auto x = arguments();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::exp(x[i]));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_LibraryExp);

void BM_BjtCurrents(benchmark::State& state) {
  const zt41::devices::Bjt model{1e-14, 200, 2e-14, 1.5, 80, 0.3, 4, 10, 0.3, 0.5, 1.5e-11, 0.75, 0.33,
                                 8e-12, 0.75, 0.33, 6e-10, 3, 1.5, 1.11, 25};
  // Evaluated once, outside the loop, so the time covers currents_d alone.
  const auto at = model.at(25.0);
  zt41::ulp::FastScope fast(state.range(0) != 0);
  double vbe = 0.65;
  for (auto _ : state) {
    benchmark::DoNotOptimize(at.currents_d(vbe, -2.0, model.vaf));
    // Sweeps about 1000 steps from 0.65 to 0.75 and restarts, so consecutive calls never see the
    // same voltage.
    vbe = vbe > 0.75 ? 0.65 : vbe + 1e-4;
  }
}
BENCHMARK(BM_BjtCurrents)->Arg(0)->Arg(1)->ArgName("fast");

// Four pushes per output sample.
void BM_Decimator4PerOutput(benchmark::State& state) {
  zt41::resample::Decimator d = state.range(0) != 0
                                    ? zt41::resample::Decimator::with(4, &zt41::resample::Halfband::sparse)
                                    : zt41::resample::Decimator(4);
  double x = 0.0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      x = x > 1.0 ? -1.0 : x + 0.01;
      // The result is empty on pushes that complete no output, so it is tested before being
      // dereferenced.
      if (auto y = d.push(x)) benchmark::DoNotOptimize(*y);
    }
  }
}
BENCHMARK(BM_Decimator4PerOutput)->Arg(0)->Arg(1)->ArgName("sparse");

} // namespace
