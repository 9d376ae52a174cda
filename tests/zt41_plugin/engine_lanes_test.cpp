#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace zt41_plugin::engine {
namespace {

using namespace test;

void press(Engine& e, std::uint32_t key, bool on) { e.event(key_event(key, on)); }

std::vector<std::int32_t> down_keys(const Playing& p) {
  const auto d = p.voice.keys.down();
  return {d.begin(), d.end()};
}

TEST(EngineEvent, WordsDecodeByKind) {
  EXPECT_EQ(decode(key_event(60, true)).kind, EventKind::Key);
  EXPECT_EQ(decode(key_event(60, true)).key, 60u);
  EXPECT_TRUE(decode(key_event(60, true)).on);
  EXPECT_FALSE(decode(key_event(60, false)).on);
  EXPECT_EQ(decode(value_event(EventKind::Bend, -0.25f)).value, -0.25f);
  EXPECT_EQ(decode(plain_event(EventKind::AllNotesOff)).kind, EventKind::AllNotesOff);
  // Every kind from 5 up acts as all sound off.
  EXPECT_EQ(decode(9).kind, EventKind::AllSoundOff);
  EXPECT_EQ(decode(255).kind, EventKind::AllSoundOff);
}

TEST(EngineEvent, BendAndWheelAreClampedAndNonFiniteValuesStoreZero) {
  Engine e; // no lanes: controller events still store their values
  e.set([] {
    Controls c;
    c.bend_range = 16.14; // r clamps at 1
    return c;
  }());
  struct Case {
    EventKind kind;
    float value;
    float bend, wheel;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {EventKind::Bend, 3.0f, 1.0f, 0.0f},   {EventKind::Bend, -0.5f, -0.5f, 0.0f},
      {EventKind::Bend, nan, 0.0f, 0.0f},    {EventKind::Bend, -inf, 0.0f, 0.0f},
      {EventKind::Wheel, -0.5f, 0.0f, 0.0f}, {EventKind::Wheel, 0.25f, 0.0f, 0.25f},
      {EventKind::Wheel, nan, 0.0f, 0.0f},   {EventKind::Wheel, inf, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    e.bend = 0.5f;
    e.wheel = 0.5f;
    e.event(value_event(c.kind, c.value));
    const float expect_bend = c.kind == EventKind::Bend ? c.bend : 0.5f;
    const float expect_wheel = c.kind == EventKind::Wheel ? c.wheel : 0.5f;
    EXPECT_EQ(e.bend, expect_bend) << c.value;
    EXPECT_EQ(e.wheel, expect_wheel) << c.value;
    EXPECT_TRUE(std::isfinite(e.lane_panel().pitch_wheel)) << c.value;
  }
  // Bend 1 with range 16.14 moves the pitch wheel by exactly 1.
  e.event(value_event(EventKind::Bend, 1.0f));
  EXPECT_EQ(e.lane_panel().pitch_wheel, std::min(e.controls.panel.pitch_wheel + 1.0, 1.0));
  e.event(value_event(EventKind::Bend, -1.0f));
  EXPECT_EQ(e.lane_panel().pitch_wheel, std::max(e.controls.panel.pitch_wheel - 1.0, -1.0));
  e.event(plain_event(EventKind::ResetControllers));
  EXPECT_EQ(e.bend, 0.0f);
  EXPECT_EQ(e.wheel, 0.0f);
}

TEST(EngineEvent, KeysWithoutLanesOnlyUpdateHeldKeys) {
  Engine e;
  press(e, 60, true);
  press(e, 200, true); // ignored
  EXPECT_TRUE(e.held_keys.has(60));
  EXPECT_EQ(e.held_keys.lowest(), 60);
  EXPECT_EQ(e.held_keys.highest(), 60);
}

TEST(EngineAllocation, PolyFourStealsTheOldestAndTakesTheSameKeyBack) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  for (std::uint32_t k : {60u, 64u, 67u, 71u}) press(*e, k, true);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e->lanes[i].stamp, i + 1);
    EXPECT_TRUE(e->lanes[i].held && e->lanes[i].sounding);
  }
  EXPECT_FALSE(e->lanes[4].sounding); // POLY 4 uses the first four lanes only

  press(*e, 72, true); // all four held: steal the C lane
  EXPECT_EQ(e->lanes[0].key, 72);
  EXPECT_EQ(e->lanes[0].stamp, 5u);

  press(*e, 64, false); // E released, pressed again: the E lane
  EXPECT_FALSE(e->lanes[1].held);
  press(*e, 64, true);
  EXPECT_EQ(e->lanes[1].stamp, 6u);
  EXPECT_TRUE(e->lanes[1].held);

  // A key-off no lane holds changes nothing.
  press(*e, 50, false);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(e->lanes[i].held) << i;

  // A duplicate key-on of a held key takes a second lane (the oldest: G).
  press(*e, 64, true);
  EXPECT_EQ(e->lanes[2].key, 64);
  EXPECT_EQ(e->lanes[1].key, 64);
}

TEST(EngineAllocation, PolyRetriggersALaneWhoseKeyWasDownWhenItLastPlayed) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  press(*e, 60, true);
  EXPECT_FALSE(e->lanes[0].retrigger); // a fresh lane
  render(*e, 64);
  EXPECT_TRUE(playing(*e, 0).gate.on);
  EXPECT_TRUE(e->lanes[0].was_held);
  press(*e, 60, false);
  press(*e, 60, true); // before the lane played again
  EXPECT_TRUE(e->lanes[0].retrigger);
  // The lane hears one released sample, keeps its gate off for the gap
  // length and plays again on the sample after.
  render(*e, 1);
  EXPECT_FALSE(e->lanes[0].retrigger);
  EXPECT_FALSE(playing(*e, 0).gate.on);
  const std::uint32_t gap = playing(*e, 0).gate.gap_length;
  EXPECT_EQ(gap, static_cast<std::uint32_t>(std::ceil(RATE * 0.013)));
  render(*e, gap - 1);
  EXPECT_FALSE(playing(*e, 0).gate.on);
  render(*e, 1);
  EXPECT_TRUE(playing(*e, 0).gate.on);
}

TEST(EngineAllocation, UnisonCountsAndMonoPlaysLaneZero) {
  struct Case {
    Voicing voicing;
    std::uint64_t voices;
    std::size_t sounding; // lanes marked sounding by a key-on
    std::size_t keyed;    // lanes whose voice received the key
  };
  const Case cases[] = {
      {Voicing::Unison, 1, 2, 2},
      {Voicing::Unison, 12, 10, 10},
      {Voicing::Unison, 5, 5, 5},
      {Voicing::Mono, 7, 0, 1},
  };
  auto e = prepared(controls_for(Voicing::Mono));
  for (const Case& c : cases) {
    e->set(controls_for(c.voicing, c.voices));
    press(*e, 60, true);
    std::size_t sounding = 0, keyed = 0;
    for (std::size_t i = 0; i < e->lanes.size(); ++i) {
      sounding += e->lanes[i].sounding;
      keyed += playing(*e, i).light.at_rest() ? 0 : 1;
    }
    EXPECT_EQ(sounding, c.sounding) << c.voices;
    EXPECT_EQ(keyed, c.keyed) << c.voices;
    press(*e, 60, false);
    render(*e, 4800); // release, then stop the lanes at the end of a block
    e->end_block(128);
    e->end_block(128);
    for (Slot& s : e->lanes) s.sounding = false;
  }
}

TEST(EngineAllocation, AllSoundOffMarksTheLanesOfTheVoicing) {
  struct Case {
    Voicing voicing;
    std::vector<std::size_t> marked;
  };
  const Case cases[] = {
      {Voicing::Mono, {0}},
      {Voicing::Poly, {0, 1}},             // the two sounding lanes
      {Voicing::Unison, {0, 1, 2, 3}},     // the first u = 4 lanes
  };
  auto e = prepared(controls_for(Voicing::Mono));
  for (const Case& c : cases) {
    e->set(controls_for(c.voicing, 4));
    for (Slot& s : e->lanes) s.sounding = false;
    if (c.voicing == Voicing::Poly) {
      press(*e, 60, true);
      press(*e, 62, true);
    }
    e->event(plain_event(EventKind::AllSoundOff));
    EXPECT_TRUE(e->reset_pending);
    EXPECT_TRUE(e->held_keys.empty());
    EXPECT_TRUE(e->notes_cleared);
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < e->lanes.size(); ++i) {
      if (e->lanes[i].restore) marked.push_back(i);
      EXPECT_FALSE(e->lanes[i].held);
    }
    EXPECT_EQ(marked, c.marked);
    e->reset_pending = false;
  }
}

TEST(EngineAllocation, AFullQueueStillDeliversKeyUps) {
  auto e = prepared(controls_for(Voicing::Mono, 4, false));
  press(*e, 40, true); // delivered at once
  {
    HeldLane worker(e->lanes[0].lane->lock);
    for (std::uint32_t k = 41; k < 41 + QUEUE; ++k) press(*e, k, true); // fills the queue
    press(*e, 40, false); // overflows: marked
    press(*e, 80, true);  // overflows: lost
    press(*e, 50, false); // overflows: marked ...
    press(*e, 50, true);  // ... and unmarked by an overflowing key-down
    EXPECT_EQ(e->lanes[0].pending_count, QUEUE);
    render(*e, 16); // the lane is busy: nothing reaches it
    EXPECT_EQ(down_keys(playing(*e, 0)), std::vector<std::int32_t>{40 - 41});
  }
  render(*e, 1); // the catch-up
  std::vector<std::int32_t> expect;
  for (std::int32_t k = 41; k < 41 + static_cast<std::int32_t>(QUEUE); ++k) expect.push_back(k - 41);
  std::vector<std::int32_t> got = down_keys(playing(*e, 0));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expect); // 40 released, 50 still down, 80 lost
  EXPECT_EQ(e->lanes[0].pending_count, 0u);
  EXPECT_TRUE(e->lanes[0].lost_ups.empty());
}

TEST(EngineAllocation, AVoicingChangeReleasesLanesAndForgetsHeldKeys) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  press(*e, 60, true);
  press(*e, 62, true);
  render(*e, 32);
  ASSERT_TRUE(playing(*e, 0).gate.on);
  {
    HeldLane worker(e->lanes[1].lane->lock);
    e->set(controls_for(Voicing::Mono));
    EXPECT_TRUE(e->held_keys.empty());
    EXPECT_FALSE(e->lanes[0].held);
    EXPECT_FALSE(e->lanes[1].held);
    EXPECT_FALSE(playing(*e, 0).gate.on); // released at once
    EXPECT_FALSE(e->lanes[0].release_later);
    EXPECT_TRUE(e->lanes[1].release_later); // busy: released at its catch-up
  }
  EXPECT_TRUE(playing(*e, 1).gate.on);
  e->bring_up(1, playing(*e, 1));
  EXPECT_FALSE(playing(*e, 1).gate.on);
  EXPECT_FALSE(e->lanes[1].release_later);
}

TEST(EngineAllocation, AllNotesOffReleasesMonoKeysThroughTheLane) {
  auto e = prepared(controls_for(Voicing::Mono, 4, false));
  press(*e, 60, true);
  press(*e, 64, true);
  EXPECT_EQ(playing(*e, 0).voice.keys.down().size(), 2u);
  e->event(plain_event(EventKind::AllNotesOff));
  EXPECT_TRUE(playing(*e, 0).voice.keys.down().empty());
  EXPECT_TRUE(e->held_keys.empty());
  EXPECT_FALSE(e->reset_pending);
}

} // namespace
} // namespace zt41_plugin::engine
