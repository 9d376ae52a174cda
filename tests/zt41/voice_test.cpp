#include "zt41/voice.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_probe.hpp"
#include "support/flush_mode.hpp"
#include "support/pitch.hpp"
#include "support/rerun.hpp"
#include "zt41/ulp.hpp"

extern char** environ;

namespace {

using namespace zt41::voice;

constexpr double RATE = 48000;

double rms(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

TEST(VoicePrototype, CopiesAreEqualPerRateAndIndependent) {
  Voice a = Voice::prototype(RATE);
  Voice b = Voice::prototype(RATE);
  // Using a copy leaves the cached voice untouched.
  a.note(60, true);
  for (int i = 0; i < 500; ++i) a.tick_jacks(Jacks{});
  Voice c = Voice::prototype(RATE);
  for (Voice* v : {&b, &c}) v->note(57, true);
  for (int i = 0; i < 2000; ++i) {
    const VoiceSample x = b.tick_jacks(Jacks{});
    const VoiceSample y = c.tick_jacks(Jacks{});
    ASSERT_EQ(x.output, y.output) << i;
    ASSERT_EQ(x.filter, y.filter) << i;
    ASSERT_EQ(x.bank, y.bank) << i;
  }
  EXPECT_EQ(b.control.noise.density, c.control.noise.density);
  EXPECT_EQ(b.audio.front.tunings, c.audio.front.tunings);

  const Voice other = Voice::prototype(44100);
  EXPECT_EQ(other.rate(), 44100);
  EXPECT_EQ(other.keys.gap(), 573u); // round(44100 x 13 ms)
  EXPECT_EQ(b.keys.gap(), 624u);
  EXPECT_NE(other.audio.front.tunings, b.audio.front.tunings);
}

// FNV-1a over the bits of what a build decides (trims, noise level, settled
// contours, keyboard step) and of renders at every quality with all three
// oscillators and the noise sounding.
std::uint64_t build_fingerprint(const Voice& built) {
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&h](double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    for (int b = 0; b < 64; b += 8) h = (h ^ ((bits >> b) & 0xffu)) * 1099511628211ull;
  };
  for (const auto& t : built.audio.front.tunings)
    for (double x : {t.r_scale, t.trim_pos, t.range_step, t.trim_bus}) add(x);
  for (double x : {built.control.noise.density, built.control.noise.amplitude, built.control.previous[0],
                   built.control.previous[1], built.keyboard.volts_per_key})
    add(x);
  for (Quality q : {Quality::Potato, Quality::HighFidelity, Quality::NoCompromises}) {
    Voice v = built;
    v.panel.quality = q;
    v.panel.osc[1].on = true;
    v.panel.osc[2].on = true;
    v.panel.noise_volume = 0.5;
    v.note(57, true);
    for (int i = 0; i < 1500; ++i) add(v.tick_jacks(Jacks{}).output);
    v.note(57, false);
    v.note(30, true);
    for (int i = 0; i < 1500; ++i) add(v.tick_jacks(Jacks{}).output);
  }
  return h;
}

constexpr const char* NO_THREADS_MARK = "ZT41_BUILD_WITHOUT_THREADS";

// From here on no thread of this process can be started (clone3, and clone
// for a thread, fail with EAGAIN), as on a machine out of threads. False
// when the filter cannot be installed.
bool forbid_threads() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  try {
    std::thread t([] {});
    t.join();
    return false; // the filter did not take
  } catch (const std::system_error&) {
    return true;
  }
}

// Runs the named test in a child with the mark set; its standard output.
std::string run_marked_child(const char* test, const char* mark) {
  return support::rerun_test(test, {mark}, {std::string(mark) + "=1"}).value_or("");
}

// The build spreads its parts over threads; where no thread can be started
// the caller builds every part itself, and the voice is the same bit for bit.
TEST(VoicePrototype, BuiltWithoutThreadsIsTheVoiceBuiltWithThem) {
  constexpr double rate = 44100;
  if (std::getenv(NO_THREADS_MARK) != nullptr) {
    if (!forbid_threads()) {
      std::printf("threads cannot be forbidden here\n");
      return;
    }
    const Voice alone(default_panel(), rate);
    std::printf("build fingerprint=%016llx\n", static_cast<unsigned long long>(build_fingerprint(alone)));
    std::fflush(stdout);
    return;
  }
  const Voice spread(default_panel(), rate);
  const std::uint64_t mine = build_fingerprint(spread);
  const std::string child =
      run_marked_child("VoicePrototype.BuiltWithoutThreadsIsTheVoiceBuiltWithThem", NO_THREADS_MARK);
  if (child.find("threads cannot be forbidden here") != std::string::npos)
    GTEST_SKIP() << "no seccomp filter can be installed here";
  const std::size_t at = child.find("build fingerprint=");
  ASSERT_NE(at, std::string::npos) << child;
  EXPECT_EQ(std::strtoull(child.c_str() + at + 18, nullptr, 16), mine) << child;
}

TEST(VoicePrototype, DefaultPanelHasOscillators2And3OffButTuned) {
  const Voice v = Voice::prototype(RATE);
  EXPECT_EQ(v.panel, default_panel());
  EXPECT_TRUE(v.panel.osc[0].on);
  EXPECT_FALSE(v.panel.osc[1].on);
  EXPECT_FALSE(v.panel.osc[2].on);
  const auto& t = v.audio.front.tunings;
  for (std::size_t i = 1; i < 3; ++i) {
    // Their own converter trim, oscillator 1's buses.
    EXPECT_NE(t[i], zt41::tuning::START) << i;
    EXPECT_EQ(t[i].range_step, t[0].range_step);
    EXPECT_EQ(t[i].trim_bus, t[0].trim_bus);
    EXPECT_TRUE(t[i].r_scale > 0 && t[i].r_scale < 1000) << i;
  }
  EXPECT_GT(v.control.noise.density, 0.0);
  EXPECT_DOUBLE_EQ(v.control.noise.amplitude, v.control.noise.density * std::sqrt(RATE * 2.0));
}

// The default panel plays MIDI 57 at 220 Hz at both circuit qualities, and a
// voice copy plays without allocating, even with every key down.
TEST(Voice, DefaultPanelPlays220HzAtBothQualitiesWithoutAllocating) {
  for (Quality q : {Quality::Potato, Quality::NoCompromises}) {
    Voice v = Voice::prototype(RATE);
    v.panel.quality = q;
    std::vector<double> out(14400);
    {
      zt41_test::AllocProbe probe;
      v.note(57, true);
      for (double& x : out) x = v.tick_jacks(Jacks{}).output;
      EXPECT_EQ(probe.count(), 0u);
    }
    const std::vector<double> tail(out.begin() + 4800, out.end());
    const double hz = zt41_test::crossing_hz(tail, RATE);
    EXPECT_NEAR(1200.0 * std::log2(hz / 220.0), 0.0, 2.0) << static_cast<int>(q) << " " << hz;
    EXPECT_GT(rms(tail), 0.01);
    EXPECT_LT(rms(tail), 2.0);
    EXPECT_EQ(zt41::ulp::FAST, false); // every part restored the flag

    zt41_test::AllocProbe probe;
    for (std::uint32_t k = 0; k < 128; ++k) v.note(k, true);
    for (int i = 0; i < 64; ++i) v.tick_jacks(Jacks{});
    EXPECT_EQ(v.keys.down().size(), 128u);
    EXPECT_EQ(probe.count(), 0u);
  }
}

// HI (Potato) plays the default panel with the spectrum of ULTRA: harmonics
// 1 to 10 within 0.15 dB (Hann-windowed Fourier sums at each render's own
// measured pitch, which must be 220 Hz).
TEST(Voice, HiHarmonicsMatchUltra) {
  auto harmonics = [](Quality q) {
    Voice v = Voice::prototype(RATE);
    v.panel.quality = q;
    v.note(57, true);
    std::vector<double> out(14400);
    for (double& x : out) x = v.tick_jacks(Jacks{}).output;
    const std::vector<double> tail(out.begin() + 4800, out.end());
    const double hz = zt41_test::crossing_hz(tail, RATE);
    EXPECT_NEAR(1200.0 * std::log2(hz / 220.0), 0.0, 2.0) << static_cast<int>(q) << " " << hz;
    std::vector<double> db;
    const double n = static_cast<double>(tail.size());
    for (int k = 1; k <= 10; ++k) {
      double re = 0.0, im = 0.0;
      for (std::size_t i = 0; i < tail.size(); ++i) {
        const double t = static_cast<double>(i);
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / n);
        const double phase = 2.0 * std::numbers::pi * k * hz * t / RATE;
        re += w * tail[i] * std::cos(phase);
        im -= w * tail[i] * std::sin(phase);
      }
      db.push_back(10.0 * std::log10(re * re + im * im));
    }
    return db;
  };
  const std::vector<double> hi = harmonics(Quality::Potato);
  const std::vector<double> ultra = harmonics(Quality::NoCompromises);
  for (std::size_t k = 0; k < hi.size(); ++k) EXPECT_NEAR(hi[k], ultra[k], 0.15) << "harmonic " << k + 1;
}

// Everything switched on, qualities switched while a note sounds, the
// external input, FEEDBACK and the loudness input in use: still no
// allocation on any path.
TEST(Voice, BusyPanelAndQualitySwitchesAllocateNothing) {
  Voice v = Voice::prototype(RATE);
  Panel& p = v.panel;
  for (auto& o : p.osc) o.on = true;
  p.osc[1].waveform = Waveform::Square;
  p.osc[2].waveform = Waveform::ReverseSawtooth;
  p.noise_on = true;
  p.noise_pink = true;
  p.osc_mod = true;
  p.filter_mod = true;
  p.mod_mix = 0.4;
  p.mod_wheel = 0.6;
  p.ext_on = true;
  p.a440 = true;
  p.glide_on = true;
  p.glide = 0.4;
  p.emphasis = 0.7;
  v.feedback = 0.3;
  Voice w = v;
  w.panel.quality = Quality::Potato;
  zt41_test::AllocProbe probe;
  v.note(57, true);
  w.note(52, true);
  const Quality order[] = {Quality::NoCompromises, Quality::Potato, Quality::HighFidelity,
                           Quality::Potato, Quality::NoCompromises};
  double peak = 0;
  for (int i = 0; i < 5 * 2400; ++i) {
    v.panel.quality = order[i / 2400];
    if (i == 3000) v.panel.noise_volume = 0.3; // a load change
    Jacks j;
    j.external = 0.2 * std::sin(i * 0.05);
    if (i > 9000) j.loudness_cv = 6.0;
    peak = std::max(peak, std::fabs(v.tick_jacks(j).output));
    const FilterInputs ia = v.before_filter(j);
    const FilterInputs ib = w.before_filter(j);
    const auto [fa, fb] = Voice::filter_pair(v, ia, w, ib);
    v.after_filter(ia, fa);
    w.after_filter(ib, fb);
  }
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_TRUE(std::isfinite(peak));
  EXPECT_GT(peak, 0.01);
  EXPECT_GT(v.audio.preamp.lamp_max, 0.0);
}

TEST(Voice, NoiseSits6dBBelowOscillatorOnesTriangle) {
  const Voice v = Voice::prototype(RATE);
  const auto key4 = v.keyboard.circuit.static_out(4);
  ASSERT_TRUE(key4);
  const double level =
      oscillator_level(v.audio.front.oscillators[0], v.audio.front.tunings[0], *key4, RATE);
  EXPECT_GT(level, 1e-5);
  const auto u = noise_density(level, RATE);
  ASSERT_TRUE(u);
  EXPECT_DOUBLE_EQ(*u, v.control.noise.density);
  // The voice's source, loaded as the mixer at full volume loads it: the
  // current into the 11 kOhm noise input, measured from a render.
  auto n = zt41::noise::Noise::make(zt41::noise::NoiseCircuit{},
                                    {7638.888888888889, 24000, std::numeric_limits<double>::infinity()}, 1,
                                    RATE);
  ASSERT_TRUE(n);
  n->density = *u;
  n->amplitude = *u * std::sqrt(RATE * 4 * 0.5);
  double sq = 0;
  constexpr int warm = 9600, count = 48000;
  for (int i = 0; i < warm + count; ++i) {
    const double current = n->tick()[0] / 11000.0;
    if (i >= warm) sq += current * current;
  }
  const double db = 20.0 * std::log10(std::sqrt(sq / count) / level);
  EXPECT_NEAR(db, -6.0, 0.8); // the render includes 20..24 kHz
}

TEST(Voice, UnmeasurableNoiseIsSilentAndReportedOnce) {
  zt41::noise::NoiseCircuit broken;
  broken.junction_r = std::numeric_limits<double>::quiet_NaN();
  ASSERT_FALSE(noise_density(1e-4, RATE, broken));
  testing::internal::CaptureStderr();
  EXPECT_EQ(noise_density_or_silent(1e-4, RATE, broken), 0.0);
  EXPECT_EQ(noise_density_or_silent(1e-4, RATE, broken), 0.0);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string line = "zt41: the noise level measurement failed";
  const auto first = said.find(line);
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
  EXPECT_GT(noise_density_or_silent(1e-4, RATE), 0.0);
}

TEST(Voice, FeedbackAddsTheLastOutputToTheExternalInput) {
  Voice base = Voice::prototype(RATE);
  base.panel.ext_on = true;
  base.note(57, true);
  for (int i = 0; i < 1000; ++i) base.tick_jacks(Jacks{}); // past the attack
  {
    // The external input is heard (after the preamplifier's 44.5-sample latency).
    Voice quiet = base, loud = base;
    Jacks j;
    j.external = 0.5;
    double differ = 0;
    for (int i = 0; i < 128; ++i) {
      differ = std::max(differ, std::fabs(loud.tick_jacks(j).output - quiet.tick_jacks(Jacks{}).output));
    }
    ASSERT_GT(differ, 1e-4);
  }

  const struct {
    double amount, last, external, equivalent;
  } cases[] = {
      {0.0, 50.0, 0.1, 0.1},  // amount 0: untouched however large the last output
      {0.5, 1.0, 0.1, 0.6},   // 0.5 x 1 added
      {0.25, -2.0, 0.0, -0.5},
  };
  for (const auto& c : cases) {
    Voice with = base;
    with.feedback = c.amount;
    with.last_output = c.last;
    Voice plain = base;
    // The same preamplifier modes as the FEEDBACK voice, without the sum.
    plain.audio.preamp.feedback = c.amount > 0.0;
    plain.audio.preamp.lo = false;
    for (int i = 0; i < 128; ++i) {
      Jacks j;
      j.external = c.external;
      const VoiceSample a = with.tick_jacks(j);
      with.last_output = c.last; // hold the fed-back value
      Jacks k;
      k.external = c.equivalent;
      const VoiceSample b = plain.tick_at(k);
      ASSERT_EQ(a.output, b.output) << c.amount << " " << i;
    }
    EXPECT_EQ(with.audio.preamp.feedback, c.amount > 0.0);
  }
}

TEST(Voice, LoudnessInputSetsTheControlInterval) {
  Voice v = Voice::prototype(RATE);
  const int own = v.bias.interval;
  ASSERT_GT(own, 1);
  Jacks j;
  j.loudness_cv = 5.0;
  v.tick_jacks(j);
  EXPECT_EQ(v.bias.vca.interval(), 1);
  EXPECT_EQ(v.bias.vca.bias_resistance(), 0.0);
  EXPECT_EQ(v.bias.vca.bias_voltage(), 5.0);
  v.panel.quality = Quality::Potato;
  v.tick_jacks(j);
  EXPECT_EQ(v.bias.vca.interval(), own);
  v.tick_jacks(Jacks{});
  EXPECT_EQ(v.bias.vca.bias_resistance(), 33000.0);
  EXPECT_EQ(v.bias.vca.bias_voltage(), 10.0);
}

TEST(Voice, PotatoKeyboardRampsEvery8SamplesAndCatchesUpOnSwitching) {
  Voice v = Voice::prototype(RATE);
  v.panel.quality = Quality::Potato;
  v.panel.glide_on = true;
  v.panel.glide = 0.3;
  v.note(45, true);
  for (int i = 0; i < 4000; ++i) v.tick_jacks(Jacks{});
  v.note(45, false);
  v.note(81, true);
  std::vector<double> kb(64);
  for (double& x : kb) {
    v.tick_jacks(Jacks{});
    x = v.last_keyboard;
  }
  // Within each interval of 8 the voltage moves by equal steps.
  const std::uint64_t base = v.keyboard.counter - kb.size(); // counter at kb[0]
  int intervals = 0;
  for (std::size_t s = 1; s + 8 <= kb.size(); ++s) {
    if ((base + s) % 8 != 0) continue; // s: an evaluation sample
    ++intervals;
    const double step = kb[s] - kb[s - 1];
    EXPECT_GT(step, 0.0);
    for (std::size_t k = s + 1; k < s + 8; ++k) EXPECT_NEAR(kb[k] - kb[k - 1], step, 1e-12) << k;
  }
  EXPECT_GE(intervals, 6);
  // Hold still until the circuit rests, then switch to full quality: the
  // deferred evaluations are stepped at the old rate first.
  for (int i = 0; i < 48000 && !v.keyboard.circuit.resting(); ++i) v.tick_jacks(Jacks{});
  ASSERT_TRUE(v.keyboard.circuit.resting());
  for (int i = 0; i < 8 * 5; ++i) v.tick_jacks(Jacks{});
  ASSERT_GT(v.keyboard.circuit.deferred(), 0u);
  const std::uint64_t deferred = v.keyboard.circuit.deferred();
  v.panel.quality = Quality::NoCompromises;
  v.keyboard.tick(v.panel, KeyStep{true, 40, 40, 0, true, 0});
  EXPECT_DOUBLE_EQ(v.keyboard.circuit.circuit.dt_prev, deferred / (RATE / 8));
  EXPECT_EQ(v.keyboard.circuit.rate, RATE);
  EXPECT_EQ(v.keyboard.interval, 1u);
  EXPECT_EQ(v.keyboard.circuit.deferred(), 1u); // still resting, now at the full rate
}

TEST(Voice, KeysBeyondTheTopGlideOnTheGlidePathAndHoldWhenReleased) {
  Voice v = Voice::prototype(RATE);
  v.note(89, true); // key 48: five above the top
  v.tick_jacks(Jacks{});
  const double u = 5.0 * v.keyboard.volts_per_key;
  EXPECT_NEAR(v.keyboard.volts_per_key, 0.0844, 0.001);
  // GLIDE off: 330 ohms x 1 uF, a lag of 0.33 ms, not a jump.
  const double a = 1.0 - std::exp(-1.0 / (RATE * 330e-6));
  EXPECT_NEAR(v.keyboard.overflow, u * a, 1e-12);
  for (int i = 0; i < 10; ++i) v.tick_jacks(Jacks{});
  EXPECT_NEAR(v.keyboard.overflow, u * (1.0 - std::pow(1.0 - a, 11)), 1e-12);
  v.note(89, false);
  v.tick_jacks(Jacks{});
  const double held = v.keyboard.overflow;
  for (int i = 0; i < 200; ++i) v.tick_jacks(Jacks{});
  EXPECT_EQ(v.keyboard.overflow, held);
}

TEST(Voice, SilentNoiseSourceIsNotStepped) {
  Voice v = Voice::prototype(RATE);
  ASSERT_FALSE(v.panel.noise_on || v.panel.osc_mod || v.panel.filter_mod);
  const auto state = v.control.noise.discrete().state;
  const auto last = v.control.noise_out;
  v.note(57, true);
  for (int i = 0; i < 100; ++i) v.tick_jacks(Jacks{});
  EXPECT_EQ(v.control.noise.discrete().state, state);
  EXPECT_EQ(v.control.noise_out, last);
  v.panel.noise_on = true;
  v.tick_jacks(Jacks{});
  EXPECT_NE(v.control.noise.discrete().state, state);
}

TEST(Voice, PairedPathMatchesSingleStepping) {
  const Voice proto = Voice::prototype(RATE);
  const struct {
    Quality a, b;
    double tolerance;
  } cases[] = {
      {Quality::Potato, Quality::NoCompromises, 0.0}, // one after the other: exact
      {Quality::Potato, Quality::Potato, 0.0},        // one shared solve: the same bits
  };
  for (const auto& c : cases) {
    Voice a = proto, b = proto;
    a.panel.quality = c.a;
    b.panel.quality = c.b;
    b.panel.cutoff = 0.7;
    a.note(57, true);
    b.note(64, true);
    Voice a1 = a, b1 = b;
    zt41_test::AllocProbe probe;
    for (int i = 0; i < 1500; ++i) {
      const FilterInputs ia = a.before_filter(Jacks{});
      const FilterInputs ib = b.before_filter(Jacks{});
      const auto [fa, fb] = Voice::filter_pair(a, ia, b, ib);
      const AfterFilter ra = a.after_filter(ia, fa);
      const AfterFilter rb = b.after_filter(ib, fb);
      const VoiceSample sa = a1.tick_jacks(Jacks{});
      const VoiceSample sb = b1.tick_jacks(Jacks{});
      ASSERT_NEAR(ra.output, sa.output, c.tolerance) << i;
      ASSERT_NEAR(rb.output, sb.output, c.tolerance) << i;
      ASSERT_EQ(ra.keyboard, a1.last_keyboard);
      ASSERT_EQ(ra.bank, sa.bank);
    }
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_GT(std::fabs(a.last_output) + std::fabs(b.last_output), 0.0);
  }
}

// Voices whose filters advance in lanes play exactly what each plays alone,
// on the AVX2 and the portable code: three HI voices, and five where the
// last is at another quality and steps alone; notes, releases and sweeps of
// cutoff and pitch wheel.
TEST(Voice, LanePathMatchesSingleSteppingBitForBit) {
  const Voice proto = Voice::prototype(RATE);
  constexpr int NOTES[] = {45, 57, 64, 52, 60};
  for (const zt41::vcf::LanePath path : {zt41::vcf::LanePath::Portable, zt41::vcf::LanePath::Auto}) {
    zt41::vcf::set_lane_path(path);
    for (const std::size_t count : {3u, 5u}) {
      std::vector<Voice> lanes(count, proto);
      for (std::size_t j = 0; j < count; ++j) {
        lanes[j].panel.quality = j == 4 ? Quality::HighFidelity : Quality::Potato;
        lanes[j].panel.emphasis = 0.2 * static_cast<double>(j);
      }
      std::vector<Voice> single = lanes;
      std::vector<Voice*> voices;
      for (Voice& v : lanes) voices.push_back(&v);
      for (int i = 0; i < 3000; ++i) {
        FilterInputs in[5];
        const FilterInputs* in_at[5];
        double filtered[5];
        for (std::size_t j = 0; j < count; ++j) {
          const int key = NOTES[(static_cast<std::size_t>(i / 1000) + j) % 5];
          for (std::vector<Voice>* vs : {&lanes, &single}) {
            Voice& v = (*vs)[j];
            if (i % 1000 == 0) v.note(static_cast<std::uint32_t>(key), true);
            if (i % 1000 == 700 && j % 2 == 0) v.note(static_cast<std::uint32_t>(key), false);
            v.panel.cutoff = 0.4 + 0.3 * std::sin(0.002 * i + static_cast<double>(j));
            v.panel.pitch_wheel = 0.5 * std::sin(0.0015 * i + static_cast<double>(j));
          }
          in[j] = lanes[j].before_filter(Jacks{});
          in_at[j] = &in[j];
        }
        Voice::filter_lanes(voices.data(), in_at, filtered, count);
        for (std::size_t j = 0; j < count; ++j) {
          const double out = lanes[j].after_filter(in[j], filtered[j]).output;
          const double alone = single[j].tick_jacks(Jacks{}).output;
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out), std::bit_cast<std::uint64_t>(alone))
              << "count " << count << " voice " << j << " sample " << i;
        }
      }
      EXPECT_GT(std::fabs(lanes[0].last_output) + std::fabs(lanes[1].last_output), 0.0);
    }
  }
  zt41::vcf::set_lane_path(zt41::vcf::LanePath::Auto);
}

// The circuit voice computes the same samples whatever the caller's
// flush-to-zero mode, on the single and the paired path, and hands the
// caller's mode back.
TEST(Voice, OutputDoesNotDependOnTheCallersFlushMode) {
  if (!zt41_test::FlushMode::available) GTEST_SKIP() << "no flush-to-zero mode bits here";
  const Voice proto = Voice::prototype(RATE);
  std::vector<std::vector<double>> outs;
  for (const bool flush : {false, true}) {
    const zt41_test::FlushMode mode(flush);
    const unsigned word = zt41_test::FlushMode::word();
    Voice a = proto, b = proto, c = proto;
    a.panel.quality = b.panel.quality = c.panel.quality = Quality::Potato;
    a.note(57, true);
    b.note(45, true);
    c.note(52, true);
    std::vector<double> out;
    for (int i = 0; i < 3000; ++i) {
      if (i == 1500) a.note(57, false);
      out.push_back(a.tick_jacks(Jacks{}).output);
      const FilterInputs ib = b.before_filter(Jacks{});
      const FilterInputs ic = c.before_filter(Jacks{});
      const auto [fb, fc] = Voice::filter_pair(b, ib, c, ic);
      out.push_back(b.after_filter(ib, fb).output);
      out.push_back(c.after_filter(ic, fc).output);
      ASSERT_EQ(zt41::ulp::FAST, false);
    }
    EXPECT_EQ(zt41_test::FlushMode::word(), word);
    outs.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < outs[0].size(); ++i) ASSERT_EQ(outs[0][i], outs[1][i]) << i;
}

// A HI render over a note sequence with pitch-wheel and cutoff sweeps, single
// and paired, fingerprinted bit for bit. The reference is the fingerprint of
// the step before its constants were cached: a faster filter or VCA step must
// compute exactly the same samples.
TEST(Voice, HiRenderOverSweepsKeepsItsBits) {
  const Voice proto = Voice::prototype(RATE);
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    for (int b = 0; b < 64; b += 8) hash = (hash ^ ((bits >> b) & 0xffu)) * 1099511628211ull;
  };
  auto sweep = [](Voice& v, int i, double phase) {
    // Sweeps for the first 6000 samples, then holds (the cached path).
    if (i < 6000) {
      const double t = static_cast<double>(i) / 6000.0;
      v.panel.cutoff = 0.35 + 0.3 * std::sin(6.0 * t + phase);
      v.panel.pitch_wheel = 0.8 * std::sin(4.0 * t + phase);
    }
  };
  constexpr int NOTES[] = {45, 57, 64, 52};
  Voice a = proto, b = proto, c = proto;
  for (Voice* v : {&a, &b, &c}) {
    v->panel.quality = Quality::Potato;
    v->panel.emphasis = 0.6;
  }
  for (int i = 0; i < 9600; ++i) {
    if (i % 2400 == 0) {
      a.note(NOTES[i / 2400], true);
      b.note(NOTES[i / 2400] + 7, true);
      c.note(NOTES[i / 2400] - 5, true);
    }
    if (i % 2400 == 1800) {
      a.note(NOTES[i / 2400], false);
      b.note(NOTES[i / 2400] + 7, false);
    }
    sweep(a, i, 0.0);
    sweep(b, i, 1.0);
    sweep(c, i, 2.0);
    mix(a.tick_jacks(Jacks{}).output);
    const FilterInputs ib = b.before_filter(Jacks{});
    const FilterInputs ic = c.before_filter(Jacks{});
    const auto [fb, fc] = Voice::filter_pair(b, ib, c, ic);
    mix(b.after_filter(ib, fb).output);
    mix(c.after_filter(ic, fc).output);
  }
  EXPECT_EQ(hash, 0x101b2bc7b7843aabull) << std::hex << hash;
}

} // namespace
