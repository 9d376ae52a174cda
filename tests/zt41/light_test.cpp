#include "zt41/light.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "support/alloc_probe.hpp"
#include "support/flush_mode.hpp"
#include "support/pitch.hpp"
#include "zt41/maths.hpp"
#include "zt41/panel.hpp"
#include "zt41/unconverged.hpp"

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

TEST(LightDeath, BrokenArgumentsAbort) {
  EXPECT_DEATH(Light(0.0), "sample rate");
  EXPECT_DEATH(Light(std::numeric_limits<double>::quiet_NaN()), "sample rate");
  EXPECT_DEATH(zt41::light::ContourLaw({0, 0.4, 0.5}, true, 2, kRate), "contour index");
}

} // namespace
