/*
 * Checks how a Controls snapshot becomes numbers the engine plays with. The gain tests compare
 * output_gain, the auto-gain make-up target and lock_trim with values worked out by hand, mostly
 * without a prepared engine. The settings tests follow a snapshot through Engine::set into the
 * panels of the lanes and their twins. A lane's panel_generation ties the two together: it equals
 * the engine's once the lane has taken the current panel, and a lane that was locked during set
 * stays behind until bring_up.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "zt41/laws.hpp"

namespace zt41_plugin::engine {
namespace {

using namespace test;
using zt41::voice::Panel;

TEST(EngineGain, OutputGainChain) {
  struct Case {
    const char* what;
    void (*edit)(Controls&);
    double gain;
  };
  // The odd inputs pin the limits: 1 unison voice counts as 2 and 16 count as 10, -40 dB stops at
  // -30 dB (10^(-30/20) = 10^-1.5), and a NaN level acts as 0 dB.
  const Case cases[] = {
      // Full VOLUME: the loaded pot passes everything.
      {"volume 10", [](Controls&) {}, 1.0},
      {"main output off", [](Controls& c) { c.main_output = false; c.level = 12; }, 0.0},
      {"unison 1 voice", [](Controls& c) { c.unison = true; c.voices = 1; }, 1.0 / std::sqrt(2.0)},
      {"unison 16 voices", [](Controls& c) { c.unison = true; c.voices = 16; }, 1.0 / std::sqrt(10.0)},
      {"double", [](Controls& c) { c.detune = 0.2; }, 0.7071067811865476},
      {"level -40 dB", [](Controls& c) { c.level = -40; }, std::pow(10.0, -1.5)},
      {"level 6 dB", [](Controls& c) { c.level = 6; }, std::pow(10.0, 0.3)},
      {"level NaN", [](Controls& c) { c.level = std::numeric_limits<double>::quiet_NaN(); }, 1.0},
  };
  for (const Case& c : cases) {
    Controls ctl;
    c.edit(ctl);
    EXPECT_NEAR(output_gain(ctl), c.gain, 1e-12) << c.what;
  }
  // Half VOLUME: a 5 kohm pot at t = audio_taper(0.5) loaded by 10 kohm.
  Controls half;
  half.volume = 0.5;
  const double t = zt41::voice::audio_taper(0.5);
  // The load lies in parallel with the pot's lower leg only; the result then divides against the
  // upper leg, 5000 * (1 - t).
  const double r = 5000 * t * 10000 / (5000 * t + 10000);
  EXPECT_NEAR(output_gain(half), r / (5000 * (1 - t) + r), 1e-15);
  EXPECT_LT(output_gain(half), t); // the load pulls it below the bare taper
}

TEST(EngineGain, AutoGainMakeUpFollowsTheCurvePoints) {
  const double p0 = -4.74, p1 = -8.43, p3 = -12.42;
  struct Case {
    double drive;
    bool auto_gain;
    double db; // expected make-up in dB
  };
  // The make-up is linear between points: drive 3 gives half of p0, drive 9 the mean of p0 and p1,
  // (-4.74 - 8.43) / 2 = -6.585. Past 24 it holds p3, and a drive that is not finite gives 0 dB.
  const Case cases[] = {
      {3, true, 0.5 * p0},          {9, true, -6.585},
      {24, true, p3},               {30, true, p3},
      {12, true, p1},               {0, true, 0},
      {12, false, 0},               {std::numeric_limits<double>::infinity(), true, 0},
      {std::numeric_limits<double>::quiet_NaN(), true, 0},
  };
  // One engine takes all cases in turn, so the fast coefficient is checked for targets that fall,
  // rise and stay put.
  Engine e;
  for (const Case& c : cases) {
    Controls ctl;
    ctl.drive = c.drive;
    ctl.auto_gain = c.auto_gain;
    e.set(ctl);
    EXPECT_NEAR(20.0 * std::log10(e.makeup_target), c.db, 1e-5) << c.drive;
    EXPECT_EQ(e.makeup_coefficient, e.makeup_fast);
  }
}

// The trim is (s / t)^-0.34, where t sums the squared volumes and s sums, over each class of
// oscillators at the same pitch, the square of their added volumes.
TEST(EngineGain, LockTrimCountsCoherentOscillators) {
  const auto panel = [](double v1, double v2, double v3, bool osc3_control) {
    Panel p = zt41::voice::default_panel();
    const double v[3] = {v1, v2, v3};
    for (std::size_t i = 0; i < 3; ++i) {
      p.osc[i].on = v[i] > 0;
      p.osc[i].volume = v[i];
      p.osc[i].range = p.osc[0].range;
      p.osc[i].freq = 0.5;
    }
    p.osc3_control = osc3_control;
    return p;
  };
  // Two equal oscillators: t = 1.28, s = 2.56.
  EXPECT_DOUBLE_EQ(lock_trim(panel(0.8, 0.8, 0.0, true)), std::pow(2.0, -0.34));
  // Oscillator 3 without keyboard control forms its own class.
  EXPECT_NEAR(lock_trim(panel(0.8, 0.8, 0.8, false)), std::pow(3.2 / 1.92, -0.34), 1e-12);
  // All three in one class: s = 2.4^2 = 5.76 and t = 3 * 0.64 = 1.92, a ratio of 3.
  EXPECT_NEAR(lock_trim(panel(0.8, 0.8, 0.8, true)), std::pow(3.0, -0.34), 1e-12);
  // One oscillator, or none: nothing adds coherently.
  EXPECT_EQ(lock_trim(panel(0.8, 0.0, 0.0, true)), 1.0);
  // With no oscillator on, both sums are 0, and the result must still be exactly 1 rather than
  // NaN.
  EXPECT_EQ(lock_trim(panel(0.0, 0.0, 0.0, true)), 1.0);
  Panel apart = panel(0.8, 0.8, 0.0, true);
  // A different freq splits the pair into two classes, so s equals t and the trim is 1.
  apart.osc[1].freq = 0.6;
  EXPECT_EQ(lock_trim(apart), 1.0);
}

TEST(EngineSettings, TheSameSnapshotTwiceChangesNothing) {
  auto e = prepared(controls_for(Voicing::Poly));
  Controls c = controls_for(Voicing::Poly);
  c.volume = 0.7;
  e->set(c);
  const std::uint64_t generation = e->panel_generation;
  EXPECT_EQ(playing(*e, 3).panel_generation, generation);
  // Set by hand so that a wake-up by the second set would show.
  e->silent = true;
  e->set(c);
  EXPECT_EQ(e->panel_generation, generation);
  EXPECT_TRUE(e->silent); // no wake-up either
}

TEST(EngineSettings, LanePanelsCarryQualityWheelsAndToleranceMoves) {
  Controls c = controls_for(Voicing::Poly, 4, false);
  c.ultra = true;
  c.entropy = 1.0; // a = 0.024
  c.feedback = 2.0;
  auto e = prepared(c);
  e->event(value_event(EventKind::Wheel, 1.0f));
  // Read after the wheel event, because the expected panel has to include the wheel.
  const Panel base = e->lane_panel();
  EXPECT_EQ(base.quality, zt41::voice::Quality::NoCompromises);
  EXPECT_EQ(base.mod_wheel, 1.0); // the MIDI wheel at 1 wins
  for (std::size_t i : {0u, 7u}) {
    const Playing& p = playing(*e, i);
    const double a = 0.024;
    EXPECT_DOUBLE_EQ(p.voice.panel.emphasis, zt41::voice::knob_unit(base.emphasis + a * p.character.tolerance[0]));
    EXPECT_DOUBLE_EQ(p.voice.panel.glide, zt41::voice::knob_unit(base.glide + a * p.character.tolerance[5]));
    // The twin moves by its own tolerances, not by those of its lane.
    EXPECT_DOUBLE_EQ(p.twin->voice.panel.emphasis,
                     zt41::voice::knob_unit(base.emphasis + a * p.twin->character.tolerance[0]));
    EXPECT_EQ(p.voice.feedback, 1.0);
    EXPECT_EQ(p.panel_generation, e->panel_generation);
  }
  // ENTROPY at 5 % or less hands the panel over unchanged.
  c.entropy = 0.05;
  e->set(c);
  EXPECT_EQ(playing(*e, 7).voice.panel, e->lane_panel());
}

TEST(EngineSettings, ABusyLaneCatchesUpItsPanelBeforeItPlays) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  Controls c = controls_for(Voicing::Poly, 4);
  c.panel.cutoff = 0.123;
  {
    // The lock is held on this same thread, so set has to pass the lane by instead of waiting for
    // it. The scope ends before bring_up, which needs the lane free.
    HeldLane worker(e->lanes[2].lane->lock);
    e->set(c);
  }
  EXPECT_NE(playing(*e, 2).panel_generation, e->panel_generation);
  e->bring_up(2, playing(*e, 2));
  EXPECT_EQ(playing(*e, 2).panel_generation, e->panel_generation);
  EXPECT_EQ(playing(*e, 2).voice.panel.cutoff, 0.123);
}

} // namespace
} // namespace zt41_plugin::engine
