#include "zt41/light.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <vector>

#include "support/alloc_probe.hpp"
#include "support/flush_mode.hpp"
#include "support/pitch.hpp"
#include "zt41/maths.hpp"
#include "zt41/panel.hpp"
#include "zt41/unconverged.hpp"
#include "zt41/voice.hpp"

namespace {

using zt41::light::Light;
using zt41::voice::Panel;
using zt41::voice::Priority;
using zt41::voice::Waveform;

constexpr double kRate = 48000.0;
// Gate constants at 48 kHz, in samples.
constexpr int kAttackDelay = 374;   // 7.8 ms
constexpr int kReleaseDelay = 677;  // 14.1 ms
constexpr int kRetriggerGap = 624;  // 13 ms
constexpr int kDeferral = 96;       // 2 ms

void run(Light& v, int n) {
  for (int i = 0; i < n; ++i) v.tick(0.0);
}

Light voice_with(const Panel& p, double rate = kRate) {
  Light v(rate);
  v.set_panel(p);
  return v;
}

TEST(LightApprox, FastExp2TracksTheLibrary) {
  for (float x = -20.0f; x <= 20.0f; x += 0.173f) {
    const double ref = zt41::maths::pow(2.0, static_cast<double>(x));
    EXPECT_NEAR(zt41::light::fast_exp2(x) / ref, 1.0, 3e-7) << x;
  }
  EXPECT_EQ(zt41::light::fast_exp2(3.0f), 8.0f);
  EXPECT_EQ(zt41::light::fast_exp2(-2.0f), 0.25f);
  EXPECT_EQ(zt41::light::fast_exp2(1000.0f), zt41::light::fast_exp2(60.0f));
  EXPECT_GT(zt41::light::fast_exp2(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

// --- Gate machine -----------------------------------------------------------

TEST(LightGate, AttackStartsAfterTheAttackDelay) {
  Light v(kRate);
  const double rest = v.loudness_law().rest_level;
  v.note(57, true);
  run(v, 1);
  EXPECT_TRUE(v.gate());
  run(v, kAttackDelay - 2);
  EXPECT_FALSE(v.contour_gate());
  EXPECT_TRUE(v.loudness_contour().resting);
  EXPECT_EQ(v.loudness_contour().value, rest);
  run(v, 1);
  EXPECT_TRUE(v.contour_gate());
  EXPECT_TRUE(v.loudness_contour().attacking);
  EXPECT_TRUE(v.filter_contour().attacking);
  EXPECT_GT(v.loudness_contour().value, rest);

  // Held long enough, the loudness contour settles at its sustain level.
  run(v, 5 * 48000);
  EXPECT_FALSE(v.loudness_contour().attacking);
  EXPECT_NEAR(v.loudness_contour().value, v.loudness_law().sustain_level, 1e-3);
}

TEST(LightGate, ContoursSeeTheReleaseAfterTheReleaseDelay) {
  Light v(kRate);
  v.note(57, true);
  run(v, 4000);
  v.note(57, false);
  run(v, 1);
  EXPECT_FALSE(v.gate());
  run(v, kReleaseDelay - 2);
  EXPECT_TRUE(v.contour_gate());
  const double held = v.loudness_contour().value;
  run(v, 1);
  EXPECT_FALSE(v.contour_gate());
  EXPECT_LT(v.loudness_contour().value, held);
}

TEST(LightGate, ShortGapIsSwallowedLongGapReattacksFromTheCurrentLevel) {
  Light v(kRate);
  v.note(57, true);
  run(v, 4000);
  // Release and re-press within the re-attack gap: no release, no attack.
  v.note(57, false);
  run(v, 300);
  v.note(57, true);
  for (int i = 0; i < 3000; ++i) {
    v.tick(0.0);
    ASSERT_TRUE(v.contour_gate()) << i;
    ASSERT_FALSE(v.loudness_contour().attacking) << i;
  }
  // A longer gap: the release reaches the contours, and the new attack
  // starts from where the release got to, after the attack delay.
  v.note(57, false);
  run(v, 2000);
  ASSERT_FALSE(v.contour_gate());
  const double released = v.loudness_contour().value;
  EXPECT_GT(released, v.loudness_law().rest_level + 0.5);
  v.note(57, true);
  run(v, kAttackDelay - 1);
  EXPECT_FALSE(v.contour_gate());
  const double before = v.loudness_contour().value;
  EXPECT_LT(before, released);
  run(v, 1);
  EXPECT_TRUE(v.loudness_contour().attacking);
  EXPECT_GT(v.loudness_contour().value, before);
}

TEST(LightGate, RetriggerDropsTheGateForTheGapThenReattacks) {
  Panel p = zt41::voice::default_panel();
  p.retrigger = true;
  Light v = voice_with(p);
  v.note(57, true);
  run(v, 4000);
  ASSERT_TRUE(v.gate());
  ASSERT_FALSE(v.loudness_contour().attacking);

  // Pressing the held key again restarts nothing.
  v.note(57, true);
  run(v, 50);
  EXPECT_TRUE(v.gate());

  v.note(60, true);
  int low = 0;
  while (true) {
    v.tick(0.0);
    ASSERT_TRUE(v.contour_gate()) << "the contours never see the short drop";
    if (v.gate()) break;
    ASSERT_LT(++low, 10000);
  }
  EXPECT_EQ(low, kRetriggerGap);
  run(v, kAttackDelay - 2);
  EXPECT_FALSE(v.loudness_contour().attacking);
  run(v, 1);
  EXPECT_TRUE(v.loudness_contour().attacking);
}

TEST(LightGate, ReleasingAWaitingKeyLeavesNoTrace) {
  Panel p = zt41::voice::default_panel();
  p.retrigger = true;
  Light v = voice_with(p);
  // A waiting key pressed twice and released once is gone for good.
  v.note(64, true);
  v.note(64, true);
  v.note(64, false);
  run(v, 5000);
  EXPECT_FALSE(v.gate());
  EXPECT_FALSE(v.contour_gate());
  EXPECT_TRUE(v.loudness_contour().resting);
}

// --- Keys and pitch ---------------------------------------------------------

struct PriorityCase {
  Priority priority;
  int first, second, released;
  double during, after; // keyboard note during the deferral and after it
};

class LightPriority : public testing::TestWithParam<PriorityCase> {};

TEST_P(LightPriority, ReleasedSoundingKeyIsDeferred) {
  const PriorityCase c = GetParam();
  Panel p = zt41::voice::default_panel();
  p.priority = c.priority;
  Light v = voice_with(p);
  v.note(static_cast<std::uint32_t>(c.first), true);
  v.note(static_cast<std::uint32_t>(c.second), true);
  run(v, 32); // the next tick runs a control update
  v.note(static_cast<std::uint32_t>(c.released), false);
  run(v, kDeferral);
  EXPECT_EQ(v.keyboard_note(), c.during);
  run(v, 16);
  EXPECT_EQ(v.keyboard_note(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LightPriority,
    testing::Values(PriorityCase{Priority::Low, 48, 60, 48, 48.0, 60.0},
                    PriorityCase{Priority::High, 48, 60, 60, 60.0, 48.0},
                    PriorityCase{Priority::Last, 60, 48, 48, 48.0, 60.0},
                    PriorityCase{Priority::Last, 48, 60, 48, 60.0, 60.0},
                    PriorityCase{Priority::Low, 48, 60, 60, 48.0, 48.0}));

TEST(LightKeys, GlideSlewsInRangeApproachesExcessAndFreezesOnRelease) {
  Panel p = zt41::voice::default_panel();
  p.glide_on = true;
  p.glide = 0.5;
  Light v = voice_with(p);
  v.note(84, true);
  run(v, 48000);
  EXPECT_NEAR(v.keyboard_note(), 84.0, 1e-9);
  v.note(84, false);
  // Key 30: the in-range part (to 41) slews linearly, the 11 below it
  // approach exponentially.
  v.note(30, true);
  run(v, 160);
  const double early = v.keyboard_note();
  EXPECT_LT(early, 84.0);
  EXPECT_GT(early, 41.0);
  v.note(30, false);
  run(v, 4800);
  EXPECT_EQ(v.keyboard_note(), early) << "no key: the note stays where the glide stopped";
  v.note(30, true);
  run(v, 5 * 48000);
  EXPECT_NEAR(v.keyboard_note(), 30.0, 1e-6);
}

TEST(LightKeys, KeysAbove127AreIgnored) {
  Light v(kRate);
  v.note(128, true);
  v.note(std::numeric_limits<std::uint32_t>::max(), true);
  run(v, 100);
  EXPECT_FALSE(v.gate());
}

TEST(LightPitch, Key57PlaysA220HzTone) {
  Light v(kRate);
  v.note(57, true);
  std::vector<double> out(48000);
  for (double& s : out) s = v.tick(0.0);
  EXPECT_NEAR(zt41_test::crossing_hz(std::span<const double>(out).subspan(12000), kRate), 220.0, 0.2);
  EXPECT_NEAR(v.increment(0), 220.0 / kRate, 1e-8);
}

TEST(LightPitch, IncrementIsCappedAt045) {
  Panel p = zt41::voice::default_panel();
  p.osc[0].range = zt41::tuning::Range::R2;
  p.osc_mod = true;
  p.mod_wheel = 1.0;
  p.osc[2].on = true;
  Light v = voice_with(p, 44100.0);
  v.note(127, true);
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(std::isfinite(v.tick(0.0)));
    ASSERT_LE(v.increment(0), 0.45f + 1e-6f);
  }
  EXPECT_NEAR(v.increment(0), 0.45f, 1e-6f);
}

TEST(LightPitch, Oscillator3FollowsTuneOnlyUnderKeyboardControl) {
  for (const bool control : {false, true}) {
    Panel p = zt41::voice::default_panel();
    p.osc3_control = control;
    p.osc[2].on = true;
    Light centre = voice_with(p);
    p.tune = 1.0;
    Light tuned = voice_with(p);
    run(centre, 32);
    run(tuned, 32);
    const double ratio = tuned.increment(2) / centre.increment(2);
    if (control) {
      EXPECT_NEAR(ratio, std::exp2(2.6744 / 12.0), 1e-5);
    } else {
      EXPECT_EQ(ratio, 1.0);
    }
    EXPECT_NEAR(tuned.increment(0) / centre.increment(0), std::exp2(2.6744 / 12.0), 1e-5);
  }
}

TEST(LightPitch, SilentOscillatorKeepsItsPhase) {
  Panel p = zt41::voice::default_panel();
  Light v = voice_with(p);
  v.start_oscillators_at(0.25);
  v.note(57, true);
  run(v, 1000);
  EXPECT_EQ(v.phase(1), 0.25f);
  EXPECT_NE(v.phase(0), 0.25f);
  p.osc[1].on = true;
  v.set_panel(p);
  run(v, 1);
  EXPECT_NEAR(v.phase(1), 0.25f + v.increment(1), 1e-6f);
}

// --- Panel laws -------------------------------------------------------------

TEST(LightPanel, NoiseLevelAtFullVolume) {
  Panel p = zt41::voice::default_panel();
  p.noise_volume = 1.0;
  p.noise_on = true;
  p.noise_pink = true;
  EXPECT_EQ(voice_with(p).noise_level(), 0.44f);
  p.noise_pink = false;
  EXPECT_EQ(voice_with(p).noise_level(), 0.6f);
  p.noise_volume = 0.5;
  EXPECT_LT(voice_with(p).noise_level(), 0.6f);
  p.noise_on = false;
  EXPECT_EQ(voice_with(p).noise_level(), 0.0f);
}

// Renders `n` samples of key 57; with `repeat` set, hands the panel and the
// drive over again before every chunk, as the engine does. Chunks split at
// event offsets need not line up with the 16-sample control update: 100 here.
std::vector<double> render(const Panel& p, int n, bool repeat, double drive = 1.0) {
  Light v(kRate);
  v.set_panel(p);
  v.set_drive(drive);
  v.note(57, true);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    if (repeat && i % 100 == 0) {
      v.set_panel(p);
      v.set_drive(drive);
    }
    out.push_back(v.tick(0.0));
  }
  return out;
}

TEST(LightPanel, RepeatedPanelAndDriveChangeNothing) {
  // Below about 0.7 EMPHASIS the control update widens the saturation level
  // beyond the drive gain.
  Panel p = zt41::voice::default_panel();
  p.emphasis = 0.3;
  p.osc[1].on = true;
  p.noise_on = true;
  const auto once = render(p, 6000, false, 4.0);
  const auto again = render(p, 6000, true, 4.0);
  EXPECT_EQ(once, again);

  // A changed knob is derived.
  Panel q = p;
  q.cutoff = 0.6;
  EXPECT_NE(render(q, 6000, false, 4.0), once);
}

TEST(LightPanel, SameDriveKeepsTheEmphasisWidenedSaturationLevel) {
  Panel p = zt41::voice::default_panel();
  p.emphasis = 0.3;
  Light v = voice_with(p);
  v.set_drive(2.0);
  run(v, 16);
  const float widened = v.saturation_level();
  EXPECT_GT(widened, v.drive_gain());
  v.set_drive(2.0);
  EXPECT_EQ(v.saturation_level(), widened);
  v.set_drive(3.0);
  EXPECT_EQ(v.saturation_level(), v.drive_gain());
  EXPECT_LT(v.drive_gain(), 1.0f);
}

TEST(LightPanel, NanKnobsAreDerivedAgainAndStayFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Panel p = zt41::voice::default_panel();
  for (auto& o : p.osc) {
    o.volume = nan;
    o.freq = nan;
    o.on = true;
  }
  p.cutoff = p.emphasis = p.contour_amount = p.glide = p.noise_volume = p.mod_mix = nan;
  p.pitch_wheel = p.mod_wheel = p.ext_volume = p.tune = nan;
  p.filter_contour = {nan, nan, nan};
  p.loudness_contour = {nan, nan, nan};
  p.glide_on = p.noise_on = p.osc_mod = p.filter_mod = p.ext_on = true;
  Light v(kRate);
  v.set_panel(p);
  v.set_drive(nan);
  v.note(57, true);
  for (int i = 0; i < 4800; ++i) {
    if (i % 128 == 0) v.set_panel(p);
    ASSERT_TRUE(std::isfinite(v.tick(0.1))) << i;
  }
  // Then the default panel again: the NaN panel never compared equal, so
  // the default laws are back.
  v.set_panel(zt41::voice::default_panel());
  EXPECT_EQ(v.noise_level(), 0.0f);
  EXPECT_EQ(v.loudness_law().sustain_level, Light(kRate).loudness_law().sustain_level);
}

// --- Signal path ------------------------------------------------------------

TEST(LightSilence, RestingVoiceAndQuietInputGiveExactZeros) {
  Panel p = zt41::voice::default_panel();
  p.ext_on = true;
  p.osc[1].on = p.osc[2].on = true;
  Light v = voice_with(p);
  for (int i = 0; i < 4800; ++i) ASSERT_EQ(v.tick(0.0), 0.0) << i;

  // A burst at the external input, then silence: the external path
  // returns to exact zero.
  for (int i = 0; i < 480; ++i) v.tick(i % 2 ? 0.3 : -0.3);
  EXPECT_NE(v.external_sample(), 0.0f);
  EXPECT_GT(v.overload_max(), 0.0);
  run(v, 3 * 48000);
  EXPECT_EQ(v.external_sample(), 0.0f);
  EXPECT_EQ(v.tick(0.0), 0.0);
}

double rms(const std::vector<double>& x, std::size_t from) {
  double s = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(x.size() - from));
}

TEST(LightFilter, HighOutputModePassesTheDirectPathWhenClosed) {
  Panel p = zt41::voice::default_panel();
  p.cutoff = 0.0;
  p.contour_amount = 0.0;
  p.keyboard_control_1 = false;
  const double closed = rms(render(p, 24000, false), 12000);
  const double open = [&] {
    Panel q = p;
    q.cutoff = 1.0;
    return rms(render(q, 24000, false), 12000);
  }();
  p.filter_hi = true;
  const double high = rms(render(p, 24000, false), 12000);
  EXPECT_LT(closed, 0.1 * open);
  EXPECT_GT(high, 0.3 * open);
}

// A released note ends in exact zeros within seconds, sample for sample the
// same whether or not the caller's thread flushes subnormals, and every tick
// hands the caller's mode back.
TEST(LightSilence, ReleasedNoteEndsInExactZerosWhateverTheCallersFlushMode) {
  if (!zt41_test::FlushMode::available) GTEST_SKIP() << "no flush-to-zero mode bits here";
  std::vector<std::vector<double>> outs;
  for (const bool flush : {false, true}) {
    const zt41_test::FlushMode mode(flush);
    const unsigned word = zt41_test::FlushMode::word();
    Light v(kRate);
    v.note(57, true);
    std::vector<double> out;
    for (int i = 0; i < 24000; ++i) out.push_back(v.tick(0.0));
    v.note(57, false);
    for (int i = 0; i < 5 * 48000; ++i) out.push_back(v.tick(0.0));
    EXPECT_EQ(zt41_test::FlushMode::word(), word);
    // The last non-zero sample lies within 4 s of the release.
    std::size_t last = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i] != 0.0) last = i;
    EXPECT_GT(last, 24000u);
    EXPECT_LT(last, 24000u + 4 * 48000u) << flush;
    outs.push_back(std::move(out));
  }
  ASSERT_EQ(outs[0].size(), outs[1].size());
  for (std::size_t i = 0; i < outs[0].size(); ++i) ASSERT_EQ(outs[0][i], outs[1][i]) << i;
}

TEST(LightSilence, TickAllocatesNothing) {
  Panel p = zt41::voice::default_panel();
  p.osc[1].on = p.osc[2].on = p.noise_on = p.filter_mod = p.osc_mod = p.a440 = true;
  p.mod_wheel = 0.7;
  p.mod_mix = 0.5;
  Light v = voice_with(p);
  v.feedback = 0.5;
  v.note(57, true);
  zt41_test::AllocProbe probe;
  double sum = 0.0;
  for (int i = 0; i < 4800; ++i) sum += v.tick(0.0);
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_TRUE(std::isfinite(sum));
  EXPECT_NE(sum, 0.0);
}

// --- Fitted tables -----------------------------------------------------------
// The LO voice's laws were fitted to the circuit voice; these catch a wrong
// breakpoint in its cutoff correction, output gain, resonance, modulation and
// FEEDBACK tables, measured from the sound.

double rms_of(std::span<const double> x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

// At full EMPHASIS, with no source, no tracking and no contour, the filter
// rings at the cutoff law's frequency.
TEST(LightFilter, SelfOscillatesAtTheCutoffLawAtFullEmphasis) {
  const struct {
    double knob, log2_hz;
  } cases[] = {{0.3, 7.745}, {0.45, 9.459}, {0.6, 11.208}, {0.75, 12.874}};
  for (const auto& c : cases) {
    Panel p = zt41::voice::default_panel();
    for (auto& o : p.osc) o.on = false;
    p.emphasis = 1.0;
    p.cutoff = c.knob;
    p.contour_amount = 0.0;
    p.keyboard_control_1 = p.keyboard_control_2 = false;
    p.ext_on = true; // one click at the external input starts it
    p.ext_volume = 1.0;
    Light v = voice_with(p);
    v.note(45, true);
    std::vector<double> out;
    for (int i = 0; i < 36000; ++i) out.push_back(v.tick(i == 100 ? 0.5 : 0.0));
    const double hz = zt41_test::crossing_hz(std::span<const double>(out).subspan(24000), kRate);
    EXPECT_NEAR(hz / std::exp2(c.log2_hz), 1.0, 0.01) << c.knob;
    EXPECT_GT(rms_of(std::span<const double>(out).subspan(24000)), 0.05) << c.knob;
  }
}

// With every source off the filter at full EMPHASIS still sings, started by
// the mixer's own noise floor as the circuit's noise starts it, at the pitch
// and level it has when a click at the input starts it.
TEST(LightFilter, SelfOscillatesFromSilenceAsWhenStartedByAClick) {
  for (const double knob : {0.3, 0.5, 0.75}) {
    std::array<double, 2> hz{}, level{};
    for (const bool click : {false, true}) {
      Panel p = zt41::voice::default_panel();
      for (auto& o : p.osc) o.on = false;
      p.noise_on = false;
      p.emphasis = 1.0;
      p.cutoff = knob;
      p.contour_amount = 0.0;
      p.keyboard_control_1 = p.keyboard_control_2 = false;
      p.ext_on = click;
      p.ext_volume = 1.0;
      Light v = voice_with(p);
      v.note(45, true);
      std::vector<double> out;
      for (int i = 0; i < 48000; ++i) out.push_back(v.tick(click && i == 100 ? 0.5 : 0.0));
      const auto tail = std::span<const double>(out).subspan(36000);
      hz[click] = zt41_test::crossing_hz(tail, kRate);
      level[click] = rms_of(tail);
    }
    std::printf("cutoff %.2f: from silence %.1f dBFS RMS at %.0f Hz; started by a click %.1f dBFS at %.0f Hz\n", knob,
                20.0 * std::log10(std::max(level[0], 1e-30)), hz[0], 20.0 * std::log10(level[1]), hz[1]);
    EXPECT_GT(level[0], 0.05) << knob; // it sings without any input
    EXPECT_NEAR(level[0] / level[1], 1.0, 0.05) << knob;
    EXPECT_NEAR(hz[0] / hz[1], 1.0, 0.005) << knob;
  }
}

// Under OSC. MOD oscillator 3 is a modulation source and keeps its own
// increment, unless it follows the keyboard: then all three move together.
TEST(LightModulation, Oscillator3IsModulatedOnlyWhenItFollowsTheKeyboard) {
  for (const bool follows : {false, true}) {
    Panel p = zt41::voice::default_panel();
    p.osc_mod = true;
    p.mod_wheel = 0.7;
    p.osc[1].on = p.osc[2].on = true;
    p.osc[2].range = zt41::tuning::Range::Lo;
    p.osc3_control = follows;
    Light v = voice_with(p);
    v.note(57, true);
    run(v, 4800);
    // Advance of each phase against its unmodulated increments.
    std::array<double, 3> advance{}, nominal{};
    std::array<float, 3> last{v.phase(0), v.phase(1), v.phase(2)};
    for (int i = 0; i < 24000; ++i) {
      v.tick(0.0);
      for (unsigned k = 0; k < 3; ++k) {
        float d = v.phase(k) - last[k];
        if (d < 0.0f) d += 1.0f;
        advance[k] += d;
        nominal[k] += v.increment(k);
        last[k] = v.phase(k);
      }
    }
    const double r1 = advance[0] / nominal[0], r2 = advance[1] / nominal[1], r3 = advance[2] / nominal[2];
    EXPECT_GT(r1, 1.005) << follows; // the modulation really moves oscillator 1
    EXPECT_NEAR(r2, r1, 1e-4) << follows;
    if (follows) EXPECT_NEAR(r3, r1, 1e-4);
    else EXPECT_NEAR(r3, 1.0, 1e-3);
  }
}

// Levels below self-oscillation, FEEDBACK and the A-440 tone, and the mean
// pitch under OSC. MOD, against the circuit voice at HI.
TEST(LightAgainstCircuit, LevelsAndPitchesFollowTheCircuitVoice) {
  const zt41::voice::Voice proto = zt41::voice::Voice::prototype(kRate);
  enum class Measure { Level, Pitch };
  struct Case {
    const char* what;
    Panel panel;
    std::uint32_t key;
    double feedback;
    Measure measure;
    int samples;
    double tolerance; // dB for levels, fraction for pitches
  };
  std::vector<Case> cases;
  const Panel base = zt41::voice::default_panel();
  for (const double emphasis : {0.0, 0.5}) {
    for (const double cutoff : {0.3, 0.45, 0.6, 0.75}) {
      Panel p = base;
      p.emphasis = emphasis;
      p.cutoff = cutoff;
      p.contour_amount = 0.0;
      p.keyboard_control_1 = p.keyboard_control_2 = false;
      cases.push_back({"filter", p, 45, 0.0, Measure::Level, 12000, 0.5});
    }
  }
  for (const double amount : {0.1, 0.2}) {
    Panel p = base;
    p.ext_on = true;
    p.ext_volume = 0.3;
    cases.push_back({"feedback", p, 57, amount, Measure::Level, 12000, 0.5});
  }
  {
    Panel p = base;
    for (auto& o : p.osc) o.on = false;
    p.a440 = true;
    cases.push_back({"a440", p, 128, 0.0, Measure::Level, 24000, 0.2});
  }
  for (const Waveform w : {Waveform::Triangle, Waveform::Square, Waveform::Sawtooth}) {
    Panel p = base;
    p.osc_mod = true;
    p.mod_wheel = 0.7;
    p.osc[2].range = zt41::tuning::Range::R32;
    p.osc[2].waveform = w;
    cases.push_back({"osc mod", p, 57, 0.0, Measure::Pitch, 24000, 0.015});
  }
  for (const Case& c : cases) {
    Light lo = voice_with(c.panel);
    lo.feedback = c.feedback;
    lo.note(c.key, true);
    zt41::voice::Voice hi = proto;
    hi.panel = c.panel;
    hi.panel.quality = zt41::voice::Quality::Potato;
    hi.feedback = c.feedback;
    hi.note(c.key, true);
    std::vector<double> a, b;
    for (int i = 0; i < c.samples; ++i) {
      a.push_back(lo.tick(0.0));
      b.push_back(hi.tick_jacks(zt41::voice::Jacks{}).output);
    }
    const std::span<const double> ta = std::span<const double>(a).subspan(a.size() / 2);
    const std::span<const double> tb = std::span<const double>(b).subspan(b.size() / 2);
    if (c.measure == Measure::Level) {
      EXPECT_NEAR(20.0 * std::log10(rms_of(ta) / rms_of(tb)), 0.0, c.tolerance)
          << c.what << " emphasis " << c.panel.emphasis << " cutoff " << c.panel.cutoff << " feedback " << c.feedback;
    } else {
      EXPECT_NEAR(zt41_test::crossing_hz(ta, kRate) / zt41_test::crossing_hz(tb, kRate), 1.0, c.tolerance)
          << c.what << " waveform " << static_cast<int>(c.panel.osc[2].waveform);
    }
  }
}

TEST(LightDeath, BrokenArgumentsAbort) {
  EXPECT_DEATH(Light(0.0), "sample rate");
  EXPECT_DEATH(Light(std::numeric_limits<double>::quiet_NaN()), "sample rate");
}

} // namespace
