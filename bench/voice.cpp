// Cost of one voice per output sample: a sustained note with all three
// oscillators sounding and the filter half open, for the LO voice (single,
// and 1, 4 or 8 voices in lanes on AVX2 and on the portable code) and the
// circuit-level voice at HI (single, paired, and two to four voices whose
// filters, and VCAs, advance in lanes, on AVX2 and on the portable code), ten POLY HI
// voices per 128-sample block, ULTRA (in-line), and the
// time to build a circuit-level voice at 48 kHz; and the cost of a release
// tail against a sustained note on a thread without flush-to-zero.
//
// "x_realtime" is seconds of audio per second of CPU (times real time); the
// time per iteration is one output sample of one voice (two for the pair,
// whose counter counts both).
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "zt41/light.hpp"
#include "zt41/panel.hpp"
#include "zt41/vca.hpp"
#include "zt41/vcf.hpp"
#include "zt41/voice.hpp"

namespace {

constexpr double RATE = 48000.0;

zt41::voice::Panel three_oscillators() {
  zt41::voice::Panel p = zt41::voice::default_panel();
  p.osc[1].on = true;
  p.osc[2].on = true;
  p.osc[1].waveform = zt41::voice::Waveform::Square;
  p.osc[2].waveform = zt41::voice::Waveform::Triangle;
  p.cutoff = 0.5;
  return p;
}

void realtime(benchmark::State& state, double voices) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * voices));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * voices / RATE, benchmark::Counter::kIsRate);
  // CPU seconds per output sample of one voice.
  state.counters["per_voice"] = benchmark::Counter(static_cast<double>(state.iterations()) * voices,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A circuit-level voice past the attack of MIDI 57 at `quality`.
zt41::voice::Voice sustained(zt41::voice::Quality quality, std::uint32_t key = 57) {
  zt41::voice::Voice v = zt41::voice::Voice::prototype(RATE);
  v.panel = three_oscillators();
  v.panel.quality = quality;
  v.note(key, true);
  for (int i = 0; i < 48000; ++i) v.tick_jacks(zt41::voice::Jacks{});
  return v;
}

// The first Voice::prototype call of the process at 48 kHz: a cache miss that
// builds the voice and every process-wide table it uses. Registered first so
// that nothing has built them yet.
void BM_VoicePrototypeFirst48k(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zt41::voice::Voice::prototype(RATE).last_output);
  }
}
BENCHMARK(BM_VoicePrototypeFirst48k)->Unit(benchmark::kMillisecond)->Iterations(1);

// The two tables that make most of the first prototype's cost, built on one
// thread (arg 1) and on one per hardware thread (arg 0), alternating.
void BM_FirstPrototypeTables(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto drive = zt41::vca::DriveTable::build(zt41::vca::VcaCircuit::standard(), 25.0, threads);
    auto expo = zt41::vcf::ExpoTable::make(zt41::vcf::FilterExpo{}, 25.0, threads);
    benchmark::DoNotOptimize(drive.direct.data());
    benchmark::DoNotOptimize(expo.ln_current.data());
  }
}
BENCHMARK(BM_FirstPrototypeTables)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LightTick(benchmark::State& state) {
  zt41::light::Light voice(RATE);
  voice.set_panel(three_oscillators());
  voice.note(57, true);
  for (int i = 0; i < 48000; ++i) voice.tick(0.0); // past the attack, into the sustain
  for (auto _ : state) {
    benchmark::DoNotOptimize(voice.tick(0.0));
  }
  realtime(state, 1.0);
}
BENCHMARK(BM_LightTick);

// N LO voices (arg 0) advanced together through Light::tick_lanes, each on
// its own note past the attack; arg 1: 1 for the code the processor chooses
// (AVX2 lanes where it has them), 0 for the portable code.
void BM_LightLanes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  zt41::vcf::set_lane_path(state.range(1) != 0 ? zt41::vcf::LanePath::Auto : zt41::vcf::LanePath::Portable);
  std::vector<zt41::light::Light> voices(n, zt41::light::Light(RATE));
  std::vector<zt41::light::Light*> at;
  for (std::size_t j = 0; j < n; ++j) {
    voices[j].set_panel(three_oscillators());
    voices[j].note(static_cast<std::uint32_t>(57 + 5 * j), true);
    for (int i = 0; i < 48000; ++i) voices[j].tick(0.0);
    at.push_back(&voices[j]);
  }
  std::vector<double> ext(n, 0.0), out(n);
  for (auto _ : state) {
    zt41::light::Light::tick_lanes(at.data(), ext.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  zt41::vcf::set_lane_path(zt41::vcf::LanePath::Auto);
  state.counters["avx2"] = state.range(1) != 0 && zt41::vcf::lanes_use_avx2() ? 1.0 : 0.0;
  realtime(state, static_cast<double>(n));
}
BENCHMARK(BM_LightLanes)->Args({1, 1})->Args({4, 1})->Args({8, 1})->Args({1, 0})->Args({4, 0})->Args({8, 0});

void BM_VoiceHi(benchmark::State& state) {
  zt41::voice::Voice v = sustained(zt41::voice::Quality::Potato);
  const zt41::voice::Jacks jacks{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.tick_jacks(jacks));
  }
  realtime(state, 1.0);
}
BENCHMARK(BM_VoiceHi);

void BM_VoiceHiPaired(benchmark::State& state) {
  zt41::voice::Voice a = sustained(zt41::voice::Quality::Potato, 57);
  zt41::voice::Voice b = sustained(zt41::voice::Quality::Potato, 64);
  const zt41::voice::Jacks jacks{};
  for (auto _ : state) {
    const zt41::voice::FilterInputs ia = a.before_filter(jacks);
    const zt41::voice::FilterInputs ib = b.before_filter(jacks);
    const auto [fa, fb] = zt41::voice::Voice::filter_pair(a, ia, b, ib);
    benchmark::DoNotOptimize(a.after_filter(ia, fa));
    benchmark::DoNotOptimize(b.after_filter(ib, fb));
  }
  realtime(state, 2.0);
}
BENCHMARK(BM_VoiceHiPaired);

// One sample of up to four voices: before the filter, the filters in lanes,
// then each voice's rest alone or, with `vca_lanes`, the VCAs in lanes too.
void lane_sample(zt41::voice::Voice* const* at, std::size_t n, bool vca_lanes) {
  const zt41::voice::Jacks jacks{};
  zt41::voice::FilterInputs in[4];
  const zt41::voice::FilterInputs* in_at[4]{};
  double filtered[4]{};
  for (std::size_t j = 0; j < n; ++j) {
    in[j] = at[j]->before_filter(jacks);
    in_at[j] = &in[j];
  }
  zt41::voice::Voice::filter_lanes(at, in_at, filtered, n);
  if (vca_lanes) {
    zt41::voice::AfterFilter after[4];
    zt41::voice::Voice::after_filter_lanes(at, in_at, filtered, after, n);
    benchmark::DoNotOptimize(after);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) benchmark::DoNotOptimize(at[j]->after_filter(in[j], filtered[j]));
}

// N HI voices (arg 0) whose filters advance in lanes; arg 1: 1 for the code
// the processor chooses (AVX2 where it has it), 0 for the portable code.
void hi_lanes(benchmark::State& state, bool vca_lanes) {
  const auto n = static_cast<std::size_t>(state.range(0));
  zt41::vcf::set_lane_path(state.range(1) != 0 ? zt41::vcf::LanePath::Auto : zt41::vcf::LanePath::Portable);
  std::vector<zt41::voice::Voice> voices;
  for (std::size_t j = 0; j < n; ++j)
    voices.push_back(sustained(zt41::voice::Quality::Potato, static_cast<std::uint32_t>(57 + 7 * j)));
  zt41::voice::Voice* at[4];
  for (std::size_t j = 0; j < n; ++j) at[j] = &voices[j];
  for (auto _ : state) lane_sample(at, n, vca_lanes);
  zt41::vcf::set_lane_path(zt41::vcf::LanePath::Auto);
  state.counters["avx2"] = state.range(1) != 0 && zt41::vcf::lanes_use_avx2() ? 1.0 : 0.0;
  realtime(state, static_cast<double>(n));
}
void BM_VoiceHiLanes(benchmark::State& state) { hi_lanes(state, false); }
BENCHMARK(BM_VoiceHiLanes)->Args({4, 1})->Args({4, 0})->Args({3, 1});

// The same with the VCA signal sides in lanes too (what the engine plays);
// arg 0 from 2 to 4 voices.
void BM_VoiceHiLanesWithVca(benchmark::State& state) { hi_lanes(state, true); }
BENCHMARK(BM_VoiceHiLanesWithVca)->Args({4, 1})->Args({4, 0})->Args({3, 1})->Args({2, 1});

// Ten POLY HI voices, one 128-sample block per iteration, grouped four, four
// and two as the engine groups them in-line; "of_period" is the block's CPU
// time over its 2.667 ms period (below 1: ten voices fit on one core).
void BM_VoicePolyHiBlock(benchmark::State& state) {
  constexpr std::size_t VOICES = 10;
  constexpr int BLOCK = 128;
  std::vector<zt41::voice::Voice> voices;
  for (std::size_t j = 0; j < VOICES; ++j)
    voices.push_back(sustained(zt41::voice::Quality::Potato, static_cast<std::uint32_t>(45 + 3 * j)));
  zt41::voice::Voice* at[VOICES];
  for (std::size_t j = 0; j < VOICES; ++j) at[j] = &voices[j];
  // arg 0: 1 with the VCAs in lanes too (as the engine plays them).
  const bool vca_lanes = state.range(0) != 0;
  for (auto _ : state) {
    for (int i = 0; i < BLOCK; ++i) {
      for (std::size_t base = 0; base < VOICES; base += 4)
        lane_sample(at + base, std::min<std::size_t>(4, VOICES - base), vca_lanes);
    }
  }
  state.counters["of_period"] = benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK / RATE,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  realtime(state, static_cast<double>(VOICES * BLOCK));
}
BENCHMARK(BM_VoicePolyHiBlock)->ArgName("vca_lanes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VoiceUltraInline(benchmark::State& state) {
  zt41::voice::Voice v = sustained(zt41::voice::Quality::NoCompromises);
  const zt41::voice::Jacks jacks{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.tick_jacks(jacks));
  }
  realtime(state, 1.0);
}
BENCHMARK(BM_VoiceUltraInline);

// Clears flush-to-zero and denormals-are-zero on the benchmark thread for the
// guard's lifetime, as a host thread may leave them.
class NoFlush {
public:
#if defined(__x86_64__) || defined(__i386__)
  NoFlush() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~0x8040u); }
  ~NoFlush() { _mm_setcsr(saved_); }

private:
  unsigned saved_;
#endif
};

// Interleaved blocks of a sustained note and of a release tail (the note let
// go `after` seconds of sustain, measured from `from` seconds after the
// release on), timed block by block; the iteration time is one block of the
// tail, "tail_us" and "sustain_us" are the costs per sample, and
// "tail_over_sustain" is the tail's cost over the sustain's. A tail must
// cost no more than the sustain.
template <class Sustain, class Tail>
void tail_against_sustain(benchmark::State& state, Sustain&& sustain, Tail&& tail, int block) {
  using Clock = std::chrono::steady_clock;
  double tail_s = 0.0, sustain_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) benchmark::DoNotOptimize(sustain());
    const auto t1 = Clock::now();
    for (int i = 0; i < block; ++i) benchmark::DoNotOptimize(tail());
    const auto t2 = Clock::now();
    sustain_s += std::chrono::duration<double>(t1 - t0).count();
    const double t = std::chrono::duration<double>(t2 - t1).count();
    tail_s += t;
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block);
  state.counters["tail_over_sustain"] = sustain_s > 0.0 ? tail_s / sustain_s : 0.0;
  state.counters["tail_us"] = tail_s * 1e6 / (static_cast<double>(state.iterations()) * block);
  state.counters["sustain_us"] = sustain_s * 1e6 / (static_cast<double>(state.iterations()) * block);
}

// The external input alone (the oscillators off) with a 220 Hz sine while the
// note is held and silence after the release: then every state of the chain
// decays towards zero together.
zt41::voice::Panel external_only() {
  zt41::voice::Panel p = zt41::voice::default_panel();
  for (auto& o : p.osc) o.on = false;
  p.ext_on = true;
  p.ext_volume = 0.5;
  p.cutoff = 0.5;
  return p;
}

double sine(int i) { return 0.3 * std::sin(2.0 * 3.141592653589793 * 220.0 * i / RATE); }

// Args: seconds from the release to the measured stretch; 0 for three
// oscillators, 1 for the external input alone.
void BM_LightReleaseTail(benchmark::State& state) {
  const NoFlush no_flush;
  const bool external = state.range(1) != 0;
  zt41::light::Light sustain(RATE);
  sustain.set_panel(external ? external_only() : three_oscillators());
  sustain.note(57, true);
  for (int i = 0; i < 48000; ++i) sustain.tick(external ? sine(i) : 0.0);
  zt41::light::Light tail = sustain;
  tail.note(57, false);
  const auto from = static_cast<int>(state.range(0));
  for (int i = 0; i < from * 48000; ++i) tail.tick(0.0);
  int n = 48000;
  tail_against_sustain(
      state, [&] { return sustain.tick(external ? sine(n++) : 0.0); }, [&] { return tail.tick(0.0); }, 480);
}
// Released 1 s and 3 s before; in the second the VCA's states would
// otherwise decay through the subnormal range.
BENCHMARK(BM_LightReleaseTail)->Args({1, 0})->Args({3, 0})->Args({1, 1})->Args({3, 1})->UseManualTime();

void BM_VoiceHiReleaseTail(benchmark::State& state) {
  const NoFlush no_flush;
  zt41::voice::Voice sustain = sustained(zt41::voice::Quality::Potato);
  zt41::voice::Voice tail = sustain;
  tail.note(57, false);
  const auto from = static_cast<int>(state.range(0));
  for (int i = 0; i < from * 48000; ++i) tail.tick_jacks(zt41::voice::Jacks{});
  const zt41::voice::Jacks jacks{};
  tail_against_sustain(
      state, [&] { return sustain.tick_jacks(jacks).output; }, [&] { return tail.tick_jacks(jacks).output; }, 48);
}
BENCHMARK(BM_VoiceHiReleaseTail)->Arg(1)->Arg(3)->UseManualTime();

// Building the prototype of a rate from scratch (what the first
// Voice::prototype call of a rate costs); shared tables are built once per
// process and are reused by the later iterations.
void BM_VoiceBuild48k(benchmark::State& state) {
  for (auto _ : state) {
    zt41::voice::Voice v(zt41::voice::default_panel(), RATE);
    benchmark::DoNotOptimize(v.last_output);
  }
}
BENCHMARK(BM_VoiceBuild48k)->Unit(benchmark::kMillisecond)->Iterations(3);

// A cached prototype: one copy.
void BM_VoicePrototypeCopy48k(benchmark::State& state) {
  benchmark::DoNotOptimize(zt41::voice::Voice::prototype(RATE).last_output);
  for (auto _ : state) {
    zt41::voice::Voice v = zt41::voice::Voice::prototype(RATE);
    benchmark::DoNotOptimize(v.last_output);
  }
}
BENCHMARK(BM_VoicePrototypeCopy48k)->Unit(benchmark::kMicrosecond);

} // namespace
