#include <atomic>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace zt41_plugin::engine {
namespace {

using namespace test;

TEST(EngineSeeds, LaneSeedsAndDerivedStates) {
  EXPECT_EQ(lane_seed(0, 0), 0u);
  EXPECT_EQ(lane_seed(0, 1), std::uint64_t{2} << 48);
  EXPECT_EQ(lane_seed(0, 10), std::uint64_t{11} << 48); // twin of lane 0
  EXPECT_EQ(lo_noise_seed(lane_seed(0, 0)), 0x5461726eu);
  EXPECT_EQ(lo_noise_seed(0x0000000100000002u), 3u);
  // Wrapping products: phases stay in [0, 1) and differ by lane.
  for (std::uint64_t seed : {0ull, 1ull, ~0ull}) {
    for (std::uint64_t i = 1; i < 20; ++i) {
      const double p = start_phase(lane_seed(seed, i));
      EXPECT_GE(p, 0.0);
      EXPECT_LT(p, 1.0);
      EXPECT_NE(p, start_phase(lane_seed(seed, i + 1)));
    }
  }
}

TEST(EnginePrepare, LanesTakeTheirSeedsAndAReprepareReseedsInPlace) {
  const std::uint64_t seed = 0x1234567890abcdefu;
  auto e = prepared(controls_for(Voicing::Poly), RATE, seed);
  ASSERT_EQ(e->lanes.size(), LANES);
  EXPECT_EQ(e->voice_rate, RATE);
  EXPECT_EQ(e->window, 2400u);
  for (std::size_t i = 0; i < LANES; ++i) {
    const Playing& p = playing(*e, i);
    EXPECT_EQ(p.light.noise_state, lo_noise_seed(lane_seed(seed, i)));
    EXPECT_EQ(p.twin->light.noise_state, lo_noise_seed(lane_seed(seed, i + 10)));
    EXPECT_EQ(p.character.index, i);
    EXPECT_EQ(p.twin->character.index, i + 10);
    EXPECT_EQ(p.character.fixed, character::Character(seed, lane_term(i), i).fixed);
    EXPECT_EQ(p.voice.audio.front.hiss(), zt41::voice::hiss_state(lane_seed(seed, i)));
    EXPECT_EQ(p.gate.gap_count, 624u);
    EXPECT_EQ(p.panel_generation, e->panel_generation);
  }
  // Lane 0 keeps the prototype's phases; the others start where their seed says.
  EXPECT_NE(playing(*e, 1).light.phase(0), playing(*e, 2).light.phase(0));

  // Play a while, then prepare again with the same seed at the same rate.
  e->event(key_event(60, true));
  render(*e, 512);
  const Lane* before = e->lanes[0].lane.get();
  const auto twin_state = playing(*e, 0).twin->character.state;
  const auto drift_state = playing(*e, 0).character.state;
  playing(*e, 0).light.noise_state = 7;
  e->prepare(seed, RATE);
  EXPECT_EQ(e->lanes[0].lane.get(), before);
  EXPECT_EQ(playing(*e, 0).light.noise_state, lo_noise_seed(seed));
  EXPECT_EQ(playing(*e, 0).voice.audio.front.hiss(), zt41::voice::hiss_state(seed));
  EXPECT_EQ(playing(*e, 0).character.state, drift_state);
  EXPECT_EQ(playing(*e, 0).twin->character.state, twin_state);

  // A new seed rebuilds the voices of the same lane objects.
  e->prepare(seed + 2, RATE);
  EXPECT_EQ(e->lanes[0].lane.get(), before);
  EXPECT_EQ(playing(*e, 0).character.fixed, character::Character(seed + 2, 0, 0).fixed);
  EXPECT_EQ(playing(*e, 3).light.noise_state, lo_noise_seed(lane_seed(seed + 2, 3)));
}

TEST(EnginePrepare, ANewRateRebuildsEveryLaneAndLowRatesOversample) {
  auto e = prepared(controls_for(Voicing::Poly), 44100);
  const Lane* before = e->lanes[0].lane.get();
  EXPECT_EQ(e->voice_rate, 44100);
  e->prepare(1, 6000);
  EXPECT_NE(e->lanes[0].lane.get(), before);
  EXPECT_EQ(e->voice_rate, 12000);
  EXPECT_EQ(playing(*e, 0).voice.rate(), 12000);
  EXPECT_EQ(playing(*e, 0).gate.gap_length, 156u); // ceil(12000 x 13 ms)
  EXPECT_EQ(e->window, 300u);
  // The spares follow the voice rate.
  for (const Spares::Slot& s : e->spares->slots) {
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.voice->rate(), 12000);
  }
  // A rate that is no rate is ignored.
  e->prepare(1, 0.0);
  EXPECT_EQ(e->rate, 6000);
}

TEST(EngineRestore, ASecondResetWaitsForTheSparesToBeMended) {
  auto e = prepared(controls_for(Voicing::Mono, 4, false));
  e->event(key_event(60, true));
  Playing& lane = playing(*e, 0);
  ASSERT_TRUE(e->restore(0, lane)); // takes the ready spare
  EXPECT_TRUE(e->spares_wanted);
  EXPECT_FALSE(e->spares->slots[0].ready);
  // The held key is pressed again into the fresh voice.
  ASSERT_EQ(lane.voice.keys.down().size(), 1u);
  EXPECT_EQ(lane.voice.keys.down()[0], 60 - 41);
  EXPECT_EQ(lane.voice.audio.front.hiss(), zt41::voice::hiss_state(lane_seed(e->seed, 0)));
  EXPECT_FALSE(e->restore(0, lane)); // nothing ready
  std::atomic<bool> stop{false};
  e->spares->mend_until(stop);
  EXPECT_TRUE(e->spares->slots[0].ready);
  EXPECT_TRUE(e->restore(0, lane));
  // A set stop flag mends nothing.
  stop = true;
  e->spares->mend_until(stop);
  EXPECT_FALSE(e->spares->slots[0].ready);
}

} // namespace
} // namespace zt41_plugin::engine
