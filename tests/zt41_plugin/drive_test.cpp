/*
 * Checks the identity number of a sound and the calibration that measures level corrections for
 * DRIVE. The identity is a hash of a text form of the settings, and a measured curve is saved with
 * the identity it belongs to. A calibration gets its rate from the engine, is asked for a sound,
 * and is then advanced by repeated step() calls. A reader passes the last generation it saw to
 * read() and gets a curve when there is a newer one.
 */
#include "zt41_plugin/drive.hpp"

#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::drive {
namespace {

using engine::Controls;

// The size test has to come first: with a longer tail the subtraction would wrap round and compare
// would throw.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

constexpr std::string_view DEFAULT_TEXT =
    "(Panel { osc: [OscPanel { range: R8, waveform: Sawtooth, on: true, volume: 0.8, freq: 0.5 }, "
    "OscPanel { range: R8, waveform: Sawtooth, on: false, volume: 0.8, freq: 0.5 }, "
    "OscPanel { range: R8, waveform: Sawtooth, on: false, volume: 0.8, freq: 0.5 }], "
    "osc3_control: true, cutoff: 0.5, emphasis: 0.0, contour_amount: 0.5, keyboard_control_1: true, "
    "keyboard_control_2: false, filter_contour: ContourKnobs { attack: 0.0, decay: 0.4, sustain: 0.5 }, "
    "loudness_contour: ContourKnobs { attack: 0.0, decay: 0.4, sustain: 0.8 }, glide: 0.0, glide_on: false, "
    "decay: true, noise_on: false, noise_volume: 0.8, noise_pink: false, mod_mix: 0.0, osc_mod: false, "
    "filter_mod: false, filter_hi: false, pitch_wheel: 0.0, mod_wheel: 0.0, ext_volume: 0.5, ext_on: false, "
    "a440: false, tune: 0.0, quality: NoCompromises, priority: Low, retrigger: false }, false, 0.05, 0.0)";
constexpr std::uint64_t DEFAULT_SOUND = 11162710522786220385u;

// The stored identity format: the whole text of the default sound.
TEST(DriveSound, TheDefaultTextIsTheStoredFormat) {
  const Controls c;
  const std::string t = text(c);
  EXPECT_EQ(t, DEFAULT_TEXT);
  EXPECT_TRUE(ends_with(t, "retrigger: false }, false, 0.05, 0.0)"));
  EXPECT_EQ(sound(c), DEFAULT_SOUND);
}

TEST(DriveSound, OnlyTheHashedSettingsChangeTheIdentity) {
  const Controls base;
  const std::uint64_t id = sound(base);
  // With bit 0 set an identity cannot be 0, the number the built-in curve is saved with.
  EXPECT_EQ(id & 1u, 1u);
  struct Case {
    const char* what;
    void (*change)(Controls&);
    bool same;
  };
  const Case cases[] = {
      {"width", [](Controls& c) { c.width = 0.7; }, true},
      {"voices", [](Controls& c) { c.voices = 9; }, true},
      {"drive", [](Controls& c) { c.drive = 18.0; }, true},
      {"level", [](Controls& c) { c.level = -6.0; }, true},
      {"ultra", [](Controls& c) { c.ultra = true; }, true},
      {"lo", [](Controls& c) { c.lo = true; }, false},
      {"lock", [](Controls& c) { c.lock = true; }, false},
      {"entropy", [](Controls& c) { c.entropy = 0.5; }, false},
      {"feedback", [](Controls& c) { c.feedback = 0.25; }, false},
      {"cutoff", [](Controls& c) { c.panel.cutoff += 0.01; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controls c;
    k.change(c);
    EXPECT_EQ(sound(c) == id, k.same);
    EXPECT_EQ(sound(c) & 1u, 1u);
  }
  Controls lo;
  // The values after the panel are lock, entropy and feedback, in that order. Small numbers take
  // the form 1e-5, negative zero keeps its sign, and "LO" is appended when lo is set; the default
  // text has no such member.
  lo.lock = true;
  lo.entropy = 1e-5;
  lo.feedback = -0.0;
  lo.lo = true;
  EXPECT_TRUE(ends_with(text(lo), "retrigger: false }, true, 1e-5, -0.0, \"LO\")"));
}

TEST(DriveCalibration, DefaultAndCheckWord) {
  const Calibration cal = Calibration::default_();
  EXPECT_EQ(cal.store->saved(), (Saved{0, BUILT_IN}));
  EXPECT_EQ(cal.store->top, 24.0);
  EXPECT_EQ(cal.check->load(), 0u);
  EXPECT_EQ(cal.store->rate(), 0.0);
  // FNV-1a over whole 32-bit words, bit 0 set.
  std::uint64_t h = 0xcbf29ce484222325u;
  // The words are the bit patterns of 1, 0, -0 and -2 as 32-bit floats, so 0 and -0 count as
  // different curves although they compare equal.
  for (const std::uint32_t w : {0x3f800000u, 0u, 0x80000000u, 0xc0000000u}) h = (h ^ w) * 0x100000001b3u;
  EXPECT_EQ(check({1.0f, 0.0f, -0.0f, -2.0f}), h | 1u);
}

// A loaded curve reaches the reader unmatched (a quick glide); a measured one
// is published first and reads as matched (a slow glide). The check word
// changes only when a measurement ends with a changed curve.
TEST(DriveCalibration, TheReadTakesLoadedAndMeasuredCurves) {
  const Calibration cal = Calibration::default_();
  // A generation of all ones matches no curve yet, so the first read returns one; asking again
  // with the generation just received returns nothing.
  const auto initial = cal.read(~std::uint64_t{0});
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->db, BUILT_IN);
  EXPECT_FALSE(initial->matched);
  EXPECT_FALSE(cal.read(initial->generation));

  const Saved preset{0, {-1.0f, -2.0f, -3.0f, -4.0f}};
  cal.store->load(preset);
  const auto loaded = cal.read(initial->generation);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->db, preset.db);
  EXPECT_FALSE(loaded->matched);
  EXPECT_EQ(cal.check->load(), 0u);

  Controls c;
  c.lo = true;
  cal.store->set_rate(48000.0);
  cal.store->ask(sound(c), c);
  std::optional<Job> job;
  // The job lives in the caller's optional between calls. Five steps report more work and leave
  // the check word at 0; the sixth returns false, and by then the curve and its check word are
  // stored.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(cal.step(job)) << i;
    EXPECT_EQ(cal.check->load(), 0u);
  }
  EXPECT_FALSE(cal.step(job));
  const Saved measured = cal.store->saved();
  EXPECT_EQ(measured.sound, sound(c));
  EXPECT_EQ(cal.check->load(), check(measured.db));
  const auto read = cal.read(loaded->generation);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->db, measured.db);
  EXPECT_TRUE(read->matched);
  // DRIVE makes the probe louder, so every correction is a cut, deeper with
  // more DRIVE.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LT(measured.db[i], 0.0f) << i;
    if (i > 0) {
      EXPECT_LT(measured.db[i], measured.db[i - 1]) << i;
    }
  }
  // Nothing more to do: no job, the check word stays.
  const std::uint64_t word = cal.check->load();
  EXPECT_FALSE(cal.step(job));
  EXPECT_EQ(cal.check->load(), word);
}

TEST(DriveCalibration, TheEngineStoresItsVoiceRate) {
  engine::Engine before;
  const Calibration a = Calibration::default_();
  before.calibrate_with(a);
  EXPECT_EQ(a.store->rate(), 0.0); // not prepared yet
  before.prepare(1, 48000.0);
  EXPECT_EQ(a.store->rate(), 48000.0);

  const Calibration b = Calibration::default_();
  // Attaching and preparing may come in either order: a calibration attached to a prepared engine
  // gets the rate at once, without another prepare().
  before.calibrate_with(b);
  EXPECT_EQ(b.store->rate(), 48000.0);
  EXPECT_EQ(before.calibration->store, b.store);
}

} // namespace
} // namespace zt41_plugin::drive
