/*
 * Checks what the engine does between and across blocks: decaying the overload reading, metering
 * and stopping lanes that have gone quiet, finishing a reset and switching off a lane's twin.
 * Notes go in as events, render advances the audio, and end_block then does the per-block
 * bookkeeping, so the tests that wait for a lane to stop call the two in turn. Sample counts
 * assume the fixture's 48 kHz rate.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace zt41_plugin::engine {
namespace {

using namespace test;

TEST(EngineEndBlock, OverloadHoldTakesTheLanesMaximumAndFallsTo37PercentIn50ms) {
  auto e = prepared(controls_for(Voicing::Poly, 4, false));
  // Lane 4 lies outside the four lanes that Poly with 4 voices plays, so the maximum has to cover
  // idle lanes and twins too.
  playing(*e, 3).voice.audio.preamp.lamp_max = 0.5;
  playing(*e, 4).twin->voice.audio.preamp.lamp_max = 0.8;
  EXPECT_FLOAT_EQ(e->end_block(128), 0.8f);
  EXPECT_EQ(playing(*e, 3).voice.overload_max(), 0.0); // read and reset
  EXPECT_EQ(playing(*e, 4).twin->voice.overload_max(), 0.0);
  // 2400 samples at 48 kHz are 50 ms, one time constant, so 1.0 falls to exp(-1), about 0.37.
  e->overload_hold = 1.0f;
  EXPECT_NEAR(e->end_block(2400), std::exp(-1.0), 1e-6);
  // A busy lane keeps its maximum for the next block.
  playing(*e, 1).voice.audio.preamp.lamp_max = 0.9;
  {
    HeldLane worker(e->lanes[1].lane->lock);
    e->end_block(0);
  }
  EXPECT_EQ(playing(*e, 1).voice.overload_max(), 0.9);
}

// A short note: no sustain, quick decay and release.
Controls short_notes(Voicing v, std::uint64_t voices) {
  Controls c = controls_for(v, voices);
  c.panel.loudness_contour.sustain = 0.0;
  c.panel.loudness_contour.decay = 0.0;
  return c;
}

TEST(EngineEndBlock, ReleasedQuietPolyLanesStopAndMetersShowTheirPeak) {
  auto e = prepared(short_notes(Voicing::Poly, 4));
  e->event(key_event(60, true));
  render(*e, 512);
  e->end_block(512);
  EXPECT_GT(e->meters[0], 1e-3f);
  EXPECT_TRUE(e->lanes[0].sounding);
  e->event(key_event(60, false));
  // Quiet blocks end the lane; loud ones (the release) do not.
  for (int block = 0; block < 2000 && e->lanes[0].sounding; ++block) {
    render(*e, 128);
    e->end_block(128);
    if (!e->lanes[0].sounding) {
      EXPECT_LT(e->meters[0], 1e-6f);
    } else {
      EXPECT_GE(e->meters[0], 1e-6f);
    }
  }
  EXPECT_FALSE(e->lanes[0].sounding);
  // The block that stops the lane still reports its last small peak; the meter reads exactly zero
  // one end_block later.
  e->end_block(128);
  EXPECT_EQ(e->meters[0], 0.0f);
}

TEST(EngineEndBlock, UnisonLanesWithAKeyHeldAreNeverStopped) {
  auto e = prepared(short_notes(Voicing::Unison, 3));
  e->event(key_event(60, true));
  // 600 blocks of 128 samples are 1.6 s, long after a note with zero sustain has decayed, so the
  // held key is what keeps the lanes sounding.
  for (int block = 0; block < 600; ++block) {
    render(*e, 128);
    e->end_block(128);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(e->lanes[i].sounding) << i;
  e->event(key_event(60, false));
  // The loop watches lane 0 alone, so the check after it also requires the other unison lanes to
  // stop no later than lane 0.
  for (int block = 0; block < 2000 && e->lanes[0].sounding; ++block) {
    render(*e, 128);
    e->end_block(128);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(e->lanes[i].sounding) << i;
}

TEST(EngineReset, AResetEndsAfterTheFadeOrGivesUpAfter100msOfSilence) {
  for (const bool spare : {true, false}) {
    auto e = prepared(controls_for(Voicing::Mono, 4, false)); // HI: per sample
    e->event(key_event(60, true));
    render(*e, 256);
    // Without a ready spare the reset cannot complete by a swap and has to run into its time
    // limit.
    if (!spare) e->spares->slots[0].ready = false;
    e->event(plain_event(EventKind::AllSoundOff));
    const Stereo fade = render(*e, 241);
    EXPECT_EQ(fade.left[240], 0.0f);
    EXPECT_EQ(e->fade, 0.0);
    render(*e, 1);
    if (spare) {
      EXPECT_FALSE(e->reset_pending);
      EXPECT_FALSE(e->lanes[0].restore);
      continue;
    }
    EXPECT_TRUE(e->reset_pending);
    // With the single sample above this makes 4799 samples of silence, one short of 100 ms; the
    // next two cross the limit.
    render(*e, 4798);
    EXPECT_TRUE(e->reset_pending);
    render(*e, 2);
    EXPECT_FALSE(e->reset_pending);
    EXPECT_FALSE(e->lanes[0].restore);
    EXPECT_GT(e->fade, 0.0); // fading back in
  }
}

TEST(EngineLane, TheTwinStopsAfter256QuietSamplesOnceDoubleIsOff) {
  Controls c = short_notes(Voicing::Poly, 2);
  c.detune = 0.3;
  auto e = prepared(c);
  e->event(key_event(60, true));
  render(*e, 1024);
  Playing& p = playing(*e, 0);
  EXPECT_TRUE(p.twin->active);
  EXPECT_TRUE(p.twin->gate.on);
  c.detune = 0.0;
  e->set(c); // a voicing change: the lane and its twin are released at once
  EXPECT_FALSE(p.twin->gate.on);
  e->lanes[0].sounding = true;
  std::uint64_t last_silence = 0;
  int chunks = 0;
  while (p.twin->active && chunks < 2000) {
    // Read before rendering, so it keeps the count from before the final chunk: 128 + 128 reaches
    // the 256 that stops the twin.
    last_silence = p.twin->silence;
    render(*e, 128);
    ++chunks;
  }
  EXPECT_FALSE(p.twin->active);
  EXPECT_EQ(last_silence, 128u); // two quiet chunks
  EXPECT_GT(chunks, 2);
  render(*e, 128); // the first chunk without the twin forgets its gains
  EXPECT_FALSE(p.twin->gains.has_value());
}

} // namespace
} // namespace zt41_plugin::engine
