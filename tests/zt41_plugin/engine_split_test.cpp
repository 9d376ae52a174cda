// A lane playing its ULTRA voice (and twin) on part threads against the same
// lane played in-line, chunk by chunk and through the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine_fixture.hpp"
#include "zt41_plugin/engine/engine.hpp"

namespace zt41_plugin::engine {
namespace {

using test::RATE;
using zt41::voice::Quality;

constexpr unsigned ALL = std::numeric_limits<unsigned>::max();

Controls ultra_controls(bool mono, double detune) {
  Controls c;
  c.poly = !mono;
  c.ultra = true;
  c.entropy = 0.6; // oscillator and filter drift
  c.width = 0.7;
  c.inner = 0.2;
  c.detune = detune;
  return c;
}

zt41::voice::Panel ultra_panel() {
  zt41::voice::Panel p = zt41::voice::default_panel();
  p.quality = Quality::NoCompromises;
  p.ext_on = true; // the input reaches the preamplifier part
  p.ext_volume = 0.6;
  p.noise_on = true;
  p.noise_volume = 0.3;
  return p;
}

Playing ultra_lane(const Controls& c) {
  Playing p = made_playing(7, 3, RATE);
  fit_panel(p, ultra_panel(), c);
  return p;
}

struct Step {
  std::size_t n;
  bool held;
  std::uint8_t key;
  bool retrigger = false;
  double detune = 0.0;
};

struct Case {
  const char* name;
  bool mono;
  std::vector<Step> steps;
};

// Plays the steps on both lanes and checks every sample bit for bit.
void expect_same(const Case& c, Playing& split, Playing& in_line) {
  Playing::Buffer input{};
  std::size_t t = 0;
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const Step& st = c.steps[k];
    const Controls ctl = ultra_controls(c.mono, st.detune);
    fit_panel(split, ultra_panel(), ctl);
    fit_panel(in_line, ultra_panel(), ctl);
    const LaneSettings s = lane_settings_for(ctl, 4, c.mono);
    const double coefficient = c.mono ? 0.3 : glide_coefficient(RATE);
    for (std::size_t i = 0; i < st.n; ++i) input[i] = 0.4 * std::sin(0.03 * static_cast<double>(t + i));
    for (Playing* p : {&split, &in_line}) {
      p->held = st.held;
      p->key = st.key;
      p->retrigger = st.retrigger;
      Playing::play_from(*p, input, st.n, s, RATE, coefficient);
    }
    for (std::size_t i = 0; i < st.n; ++i) {
      ASSERT_EQ(std::memcmp(&split.left[i], &in_line.left[i], sizeof(double)), 0)
          << "step " << k << " sample " << i << ": " << split.left[i] << " vs " << in_line.left[i];
      ASSERT_EQ(std::memcmp(&split.right[i], &in_line.right[i], sizeof(double)), 0) << "step " << k << ' ' << i;
    }
    EXPECT_EQ(split.peak, in_line.peak) << k;
    EXPECT_EQ(split.scatter, in_line.scatter) << k;
    EXPECT_EQ(split.twin->active, in_line.twin->active) << k;
    t += st.n;
  }
}

TEST(SplitLane, PlaysTheSameSamplesAsInLine) {
  const Case cases[] = {
      {"POLY: a note, its release, a retrigger and a legato key change",
       false,
       {{128, true, 57}, {37, true, 57}, {128, false, 57}, {128, true, 60}, {64, true, 60, true}, {128, true, 64}}},
      {"MONO with DOUBLE: the twin on the part threads too, then DOUBLE off while it sounds",
       true,
       {{128, true, 52, false, 0.4}, {128, true, 52, false, 0.4}, {100, false, 52, false, 0.4},
        {128, true, 55, false, 0.0}, {128, true, 55, false, 0.0}}},
      {"MONO without DOUBLE: the scatter moves on with each note's gate",
       true,
       {{128, true, 48}, {128, false, 48}, {128, false, 48}, {128, true, 50}, {128, false, 50}, {128, true, 53}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Controls ctl = ultra_controls(c.mono, 0.0);
    Playing split = ultra_lane(ctl);
    Playing in_line = ultra_lane(ctl);
    auto helpers = zt41::threaded::Helpers::make(split.voice);
    ASSERT_TRUE(helpers);
    split.part_threads = std::make_shared<PartThreads>(std::move(*helpers));
    split.split = true;
    expect_same(c, split, in_line);
    EXPECT_EQ(split.split_chunks, c.steps.size());
    EXPECT_EQ(in_line.split_chunks, 0u);
    EXPECT_GT(split.peak + in_line.peak, 0.0);
  }
}

TEST(SplitLane, PlaysInLineWhenThePartThreadsCannotServe) {
  enum class Why { Feedback, Hi, Busy, NeedsRestore };
  for (const Why why : {Why::Feedback, Why::Hi, Why::Busy, Why::NeedsRestore}) {
    SCOPED_TRACE(static_cast<int>(why));
    Controls ctl = ultra_controls(false, 0.0);
    if (why == Why::Feedback) ctl.feedback = 0.3;
    zt41::voice::Panel panel = ultra_panel();
    if (why == Why::Hi) panel.quality = Quality::Potato;
    Playing split = ultra_lane(ctl);
    fit_panel(split, panel, ctl);
    auto helpers = zt41::threaded::Helpers::make(split.voice);
    ASSERT_TRUE(helpers);
    split.part_threads = std::make_shared<PartThreads>(std::move(*helpers));
    split.split = true;
    split.held = true;
    split.key = 57;
    split.needs_restore = why == Why::NeedsRestore;
    std::unique_lock<zt41_rt::held::Mutex> busy;
    if (why == Why::Busy) busy = std::unique_lock(split.part_threads->lock);
    const LaneSettings s = lane_settings_for(ctl, 4, false);
    Playing::play_from(split, {}, 128, s, RATE, glide_coefficient(RATE));
    EXPECT_EQ(split.split_chunks, 0u);
    if (why == Why::NeedsRestore) {
      for (double x : split.left) EXPECT_EQ(x, 0.0);
    } else {
      EXPECT_TRUE(split.gate.on) << "the lane played its chunk in-line";
    }
  }
}

// Through the engine: an engine on a machine with enough fast cores plays its
// ULTRA lanes on the pool's part-thread sets, one without plays in-line.
TEST(SplitLane, EngineRendersEqualInLineRenders) {
  const struct {
    const char* name;
    bool mono;
    double detune;
  } cases[] = {{"MONO", true, 0.0}, {"MONO with DOUBLE", true, 0.3}, {"POLY, one note", false, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Engine> engines[2];
    for (std::size_t k = 0; k < 2; ++k) {
      engines[k] = std::make_unique<Engine>(Cores{8, k == 0 ? 8u : 4u});
      Controls ctl = ultra_controls(c.mono, c.detune);
      ctl.panel = ultra_panel();
      engines[k]->set(ctl);
      engines[k]->prepare(5, RATE);
      engines[k]->start_workers(ALL, std::nullopt);
      engines[k]->event(std::uint64_t{57} << 8 | std::uint64_t{1} << 16);
    }
    Engine& split = *engines[0];
    ASSERT_TRUE(split.pool);
    ASSERT_FALSE(split.pool->sets.empty());
    EXPECT_FALSE(engines[1]->pool && !engines[1]->pool->sets.empty());
    const auto a = test::render(split, 700, 100);
    const auto b = test::render(*engines[1], 700, 100);
    double peak = 0.0;
    for (std::size_t i = 0; i < a.left.size(); ++i) {
      ASSERT_EQ(a.left[i], b.left[i]) << i;
      ASSERT_EQ(a.right[i], b.right[i]) << i;
      peak = std::max(peak, std::fabs(static_cast<double>(a.left[i])));
    }
    EXPECT_GT(peak, 1e-6);
    std::uint64_t chunks[2] = {0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
      for (std::size_t i = 0; i < LANES; ++i) chunks[k] += test::playing(*engines[k], i).split_chunks;
    }
    EXPECT_GT(chunks[0], 0u);
    EXPECT_EQ(chunks[1], 0u);
  }
}

// A lane still holding the set of an earlier pool (its recall found the lane
// busy) is handed the new pool's set: the audio thread must not drop its
// reference to the old set, which may be the last one while the helper drops
// the old pool. The old set goes to the new pool's held list instead.
TEST(SplitLane, ASetLeftByAnEarlierPoolGoesToTheHeldList) {
  std::unique_ptr<Engine> engines[2];
  for (auto& e : engines) {
    e = std::make_unique<Engine>(Cores{8, 8});
    Controls ctl = ultra_controls(true, 0.0);
    ctl.panel = ultra_panel();
    e->set(ctl);
    e->prepare(5, RATE);
    e->start_workers(ALL, std::nullopt);
    ASSERT_TRUE(e->pool);
    ASSERT_FALSE(e->pool->sets.empty());
  }
  Engine& e = *engines[0];
  std::shared_ptr<PartThreads> earlier = engines[1]->pool->sets[0];
  test::playing(e, 0).part_threads = earlier;
  e.event(std::uint64_t{57} << 8 | std::uint64_t{1} << 16);
  (void)test::render(e, 128);
  EXPECT_EQ(test::playing(e, 0).part_threads, e.pool->sets[0]);
  ASSERT_EQ(e.pool->held.size(), 1u);
  EXPECT_EQ(e.pool->held[0], earlier);
  // Now the earlier pool goes: the held list alone keeps the set alive, and
  // it is released with the engine's pool, off the audio thread.
  engines[1].reset();
  EXPECT_EQ(earlier.use_count(), 2);
}

} // namespace
} // namespace zt41_plugin::engine
