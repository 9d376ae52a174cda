#pragma once
// Per-block timing for engine benchmarks: each iteration is timed by hand
// and the run reports mean, median, 99th percentile and maximum in
// microseconds and the mean as a share of the block period.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Runs `block` once per iteration and sets the counters; `period_us` is the
// host block period the share is taken of.
template <class Block>
void time_blocks(benchmark::State& state, double period_us, Block&& block) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    block();
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double sum = 0.0;
  for (double x : us) sum += x;
  const double mean = sum / static_cast<double>(us.size());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["mean_us"] = mean;
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
  state.counters["share"] = mean / period_us;
}

} // namespace bench
