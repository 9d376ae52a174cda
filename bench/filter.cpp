// The ladder filter per sample: ULTRA and HI, one filter at a time and two
// voices' filters stepped as a pair. Times are per filter sample (a paired
// call counts two), so single and paired figures compare directly.
#include <benchmark/benchmark.h>

#include <cmath>

#include "zt41/ulp.hpp"
#include "zt41/vcf.hpp"

namespace {

using zt41::vcf::Vcf;

constexpr double RATE = 48000.0;

Vcf make(bool hi_quality, double emphasis_res) {
  Vcf v(4, RATE);
  v.circuit.emphasis_res = emphasis_res;
  v.prepare(4);
  v.table_mode = hi_quality;
  v.fast = hi_quality;
  v.newton_tol = hi_quality ? 1e-4 : 1e-10;
  return v;
}

// A band-limited-ish sawtooth current as the mixer would deliver it, amperes.
struct Source {
  double phase = 0.0;
  double inc;
  explicit Source(double hz) : inc(hz / RATE) {}
  double next() noexcept {
    phase += inc;
    if (phase >= 1.0) phase -= 1.0;
    return 6e-5 * (phase - 0.5);
  }
};

void single(benchmark::State& state, bool hi_quality) {
  const zt41::ulp::FastScope scope(hi_quality);
  Vcf a = make(hi_quality, 4000.0);
  Vcf b = make(hi_quality, 12000.0);
  Source sa(110.0);
  Source sb(164.8);
  for (int i = 0; i < 4800; ++i) {
    a.tick(sa.next(), 3.0 / 33000.0, 2e-4);
    b.tick(sb.next(), 3.0 / 33000.0, 6e-5);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.tick(sa.next(), 3.0 / 33000.0, 2e-4));
    benchmark::DoNotOptimize(b.tick(sb.next(), 3.0 / 33000.0, 6e-5));
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void paired(benchmark::State& state, bool hi_quality) {
  const zt41::ulp::FastScope scope(hi_quality);
  Vcf a = make(hi_quality, 4000.0);
  Vcf b = make(hi_quality, 12000.0);
  Source sa(110.0);
  Source sb(164.8);
  for (int i = 0; i < 4800; ++i) Vcf::tick_pair(a, b, sa.next(), 3.0 / 33000.0, 2e-4, sb.next(), 3.0 / 33000.0, 6e-5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Vcf::tick_pair(a, b, sa.next(), 3.0 / 33000.0, 2e-4, sb.next(), 3.0 / 33000.0, 6e-5));
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_FilterUltraSingle(benchmark::State& s) { single(s, false); }
void BM_FilterUltraPaired(benchmark::State& s) { paired(s, false); }
void BM_FilterHiSingle(benchmark::State& s) { single(s, true); }
void BM_FilterHiPaired(benchmark::State& s) { paired(s, true); }

BENCHMARK(BM_FilterUltraSingle);
BENCHMARK(BM_FilterUltraPaired);
BENCHMARK(BM_FilterHiSingle);
BENCHMARK(BM_FilterHiPaired);

} // namespace
