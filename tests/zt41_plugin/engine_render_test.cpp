#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "support/alloc_probe.hpp"

namespace zt41_plugin::engine {
namespace {

using namespace test;

double peak_of(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double p = 0.0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(static_cast<double>(v[i])));
  return p;
}

// High-frequency energy per sample: the square of the fourth difference
// (a high-pass rising 24 dB per octave), 0 for the first four samples.
std::vector<double> hf_energy(const std::vector<float>& x) {
  std::vector<double> e(x.size(), 0.0);
  for (std::size_t i = 4; i < x.size(); ++i) {
    const double d = static_cast<double>(x[i]) - 4.0 * x[i - 1] + 6.0 * x[i - 2] - 4.0 * x[i - 3] + x[i - 4];
    e[i] = d * d;
  }
  return e;
}

// A held LO note rendered in host blocks of 256 with VOLUME (a fraction) and
// LEVEL (dB) chosen per block before it, as a host automates them. Without
// `glide` the output gain jumps to each new value, as a measure of what the
// glide removes.
template <class Volume, class Level>
std::vector<float> automated(std::size_t blocks, Volume volume, Level level, bool glide = true) {
  Controls c = controls_for(Voicing::Mono, 4, true);
  c.volume = volume(0);
  c.level = level(0);
  auto e = prepared(c);
  if (!glide) e->makeup_fast = 1.0;
  e->event(key_event(45, true));
  std::vector<float> out;
  for (std::size_t b = 0; b < blocks; ++b) {
    c.volume = volume(b);
    c.level = level(b);
    e->set(c);
    const Stereo s = render(*e, 256);
    out.insert(out.end(), s.left.begin(), s.left.end());
  }
  return out;
}

// A gain change is a product with the tone: a jump in it is a click, and
// steps at every host block a zipper at the block rate (187.5 Hz at 48 kHz)
// and its harmonics. Both gains glide sample by sample, so neither adds
// high-frequency energy above the tone's own.
TEST(EngineRender, VolumeAndLevelChangesMakeNoClickAndNoZipper) {
  constexpr std::size_t BLOCK = 256, SETTLED = 200; // blocks: past the attack
  auto fixed = [](double v) { return [v](std::size_t) { return v; }; };
  // A step from VOLUME 6 to 10 at a block start, against the tone held at
  // VOLUME 10 throughout (whose high-frequency energy bounds the step's,
  // whose gain is never higher).
  const auto steady = hf_energy(automated(SETTLED + 20, fixed(1.0), fixed(0.0)));
  auto step_volume = [](std::size_t b) { return b < SETTLED + 1 ? 0.6 : 1.0; };
  std::array<double, 2> step_db{};
  for (const bool glide : {false, true}) {
    const auto step = hf_energy(automated(SETTLED + 20, step_volume, fixed(0.0), glide));
    double steady_sum = 0.0, step_sum = 0.0;
    for (std::size_t i = (SETTLED + 1) * BLOCK; i < (SETTLED + 3) * BLOCK; ++i) {
      steady_sum += steady[i];
      step_sum += step[i];
    }
    step_db[glide] = 10.0 * std::log10(step_sum / steady_sum);
  }
  std::printf("step to VOLUME 10: high-frequency energy %+.1f dB against the steady tone's (%+.1f dB if it "
              "jumped)\n", step_db[1], step_db[0]);
  EXPECT_LT(step_db[1], 0.0);
  EXPECT_GT(step_db[0], 3.0); // the measure does see a jump

  // Block-wise automation of each gain: a 3 Hz sweep. Folding the
  // high-frequency energy at the block period measures it at the block rate
  // and its harmonics: what falls within four samples of a block start (a
  // step's reach through the fourth difference) must be no more than
  // elsewhere in the block.
  const double pi = 3.141592653589793;
  auto sweep = [&](double centre, double depth) {
    return [=](std::size_t b) { return centre + depth * std::sin(2.0 * pi * 3.0 * static_cast<double>(b * BLOCK) / RATE); };
  };
  auto zipper_db = [&](const std::vector<float>& out) {
    const auto e = hf_energy(out);
    std::array<double, BLOCK> folded{};
    for (std::size_t i = SETTLED * BLOCK; i < e.size(); ++i) folded[i % BLOCK] += e[i];
    double edge = 0.0, rest = 0.0;
    for (std::size_t j = 0; j < BLOCK; ++j) (j < 5 ? edge : rest) += folded[j];
    return 10.0 * std::log10((edge / 5.0) / (rest / (BLOCK - 5.0)));
  };
  for (const bool volume : {true, false}) {
    std::array<double, 2> db{};
    for (const bool glide : {false, true}) {
      db[glide] = zipper_db(volume ? automated(SETTLED + 300, sweep(0.8, 0.2), fixed(0.0), glide)
                                   : automated(SETTLED + 300, fixed(1.0), sweep(-6.0, 6.0), glide));
    }
    const char* name = volume ? "VOLUME" : "LEVEL";
    std::printf("%s automated per block: high-frequency energy at block starts %+.1f dB against the rest "
                "(%+.1f dB if it jumped)\n", name, db[1], db[0]);
    EXPECT_LT(db[1], 1.0) << name;
    EXPECT_GT(db[0], 3.0) << name; // the measure does see the steps
  }
}

TEST(EngineRender, PolyRendersThreeHundredSamplesAsChunksOf128_128_44) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  e->event(key_event(60, true));
  render(*e, 2048); // past the fade-in of a fresh lane
  ASSERT_EQ(e->gain, 1.0);
  const Stereo out = render(*e, 300, 300);
  const Playing& p = playing(*e, 0);
  // The lane's buffer holds the last chunk (44 samples) over the second one.
  for (std::size_t j = 0; j < 44; ++j) EXPECT_EQ(out.left[256 + j], static_cast<float>(p.left[j])) << j;
  for (std::size_t j = 44; j < 128; ++j) EXPECT_EQ(out.left[128 + j], static_cast<float>(p.left[j])) << j;
  EXPECT_GT(peak_of(out.left), 1e-3);
}

TEST(EngineRender, MonoPlaysPerSampleAtHiAndInChunksAtLo) {
  for (const bool lo : {false, true}) {
    auto e = prepared(controls_for(Voicing::Mono, 4, lo));
    e->event(key_event(57, true));
    render(*e, 512);
    const Stereo out = render(*e, 64, 64);
    const Playing& p = playing(*e, 0);
    // The per-sample path plays one sample at a time into index 0.
    const std::size_t last = lo ? 63 : 0;
    EXPECT_EQ(out.left[63], static_cast<float>(p.left[last])) << lo;
    EXPECT_EQ(out.right[63], static_cast<float>(p.right[last])) << lo;
    EXPECT_GT(peak_of(out.left), 1e-3) << lo;
  }
}

TEST(EngineRender, LowRatesOversamplePerSample) {
  struct Case {
    double rate;
    double voice_rate;
  };
  for (const Case c : {Case{7000, 14000}, Case{3000, 12000}, Case{1000, 8000}}) {
    auto e = prepared(controls_for(Voicing::Poly, 4), c.rate);
    EXPECT_EQ(e->voice_rate, c.voice_rate);
    e->event(key_event(57, true));
    const Stereo out = render(*e, 256);
    const Playing& p = playing(*e, 0);
    EXPECT_EQ(p.left[1], 0.0) << c.rate; // never played as a chunk
    EXPECT_NE(p.left[0], 0.0) << c.rate;
    EXPECT_GT(peak_of(out.left), 1e-3) << c.rate;
  }
}

TEST(EngineRender, FadesReachExactlyZeroOneSamplePastTheirLength) {
  EXPECT_EQ(fade_length(1.0, 1.0 / (0.01 * 48000), 1000), 481u); // bypass, 10 ms
  EXPECT_EQ(fade_length(1.0, 1.0 / (0.005 * 48000), 1000), 241u); // reset, 5 ms
  EXPECT_EQ(fade_length(1.0, 1.0 / 480, 128), 128u);
  EXPECT_EQ(fade_length(0.0, 0.5, 128), 0u);
  EXPECT_EQ(fade_length(1.0, 1.0, 128), 1u);
}

TEST(EngineRender, BypassFadesOutThenStopsRenderingLanes) {
  Controls c = controls_for(Voicing::Poly, 4);
  c.active = false;
  auto e = prepared(c);
  e->event(key_event(60, true));
  const Stereo out = render(*e, 1024);
  EXPECT_GT(peak_of(out.left, 0, 481), 0.0);
  EXPECT_EQ(peak_of(out.left, 481), 0.0);
  EXPECT_EQ(peak_of(out.right, 481), 0.0);
  const auto state = playing(*e, 0).character.state;
  render(*e, 512);
  EXPECT_EQ(playing(*e, 0).character.state, state); // no lane played
  // Bypass off: the output fades back in.
  c.active = true;
  e->set(c);
  const Stereo back = render(*e, 1024);
  EXPECT_GT(peak_of(back.left, 512), 1e-3);
}

TEST(EngineRender, ANonFiniteOutputSampleBecomesZeroForThatSampleOnly) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  e->event(key_event(60, true));
  render(*e, 2048);
  e->gain = std::numeric_limits<double>::infinity();
  const Stereo bad = render(*e, 1);
  EXPECT_EQ(bad.left[0], 0.0f);
  EXPECT_EQ(bad.right[0], 0.0f);
  e->gain = 1.0;
  const Stereo good = render(*e, 1);
  EXPECT_NE(good.left[0], 0.0f);
}

TEST(EngineRender, AQuietMonoEngineGoesSilentAndWakes) {
  auto e = prepared(controls_for(Voicing::Mono));
  std::size_t silent_after = 0;
  for (std::size_t block = 1; block <= 40 && !e->silent; ++block) {
    render(*e, 128);
    e->end_block(128);
    if (e->silent) silent_after = block;
  }
  EXPECT_EQ(silent_after, 19u); // the first block with 2400 quiet samples

  // Input below 1e-6 (or not finite): exact zeros, no lane touched.
  const auto state = playing(*e, 0).character.state;
  std::vector<float> in(128, 1e-7f), left(128, 1.0f), right(128, 1.0f);
  in[5] = std::numeric_limits<float>::quiet_NaN();
  e->render(in, left, right);
  EXPECT_EQ(peak_of(left), 0.0);
  EXPECT_EQ(peak_of(right), 0.0);
  EXPECT_EQ(playing(*e, 0).character.state, state);
  EXPECT_TRUE(e->silent);
  // One sample of 1e-5 wakes it.
  in[100] = 1e-5f;
  e->render(in, left, right);
  EXPECT_FALSE(e->silent);
  EXPECT_NE(playing(*e, 0).character.state, state);
  // So does any event.
  e->silent = true;
  e->event(value_event(EventKind::Wheel, 0.0f));
  EXPECT_FALSE(e->silent);
}

TEST(EngineRender, AMonoEngineWithAHeldKeyNeverGoesSilent) {
  Controls c = controls_for(Voicing::Mono);
  c.panel.loudness_contour.sustain = 0.0; // decays to nothing while held
  c.panel.loudness_contour.decay = 0.0;
  auto e = prepared(c);
  e->event(key_event(60, true));
  for (int block = 0; block < 100; ++block) {
    render(*e, 128);
    e->end_block(128);
    ASSERT_FALSE(e->silent) << block;
  }
}

TEST(EngineRender, MonoNotesStepThroughTheScatterPositions) {
  Controls c = controls_for(Voicing::Mono, 3);
  c.width = 1.0;
  auto e = prepared(c);
  std::vector<std::uint64_t> lamps;
  std::vector<double> balance;
  for (int note = 0; note < 4; ++note) {
    e->event(key_event(60, true));
    const Stereo out = render(*e, 4096);
    lamps.push_back(e->lamp);
    balance.push_back(peak_of(out.right, 2048) - peak_of(out.left, 2048));
    e->event(key_event(60, false));
    render(*e, 2048);
  }
  EXPECT_EQ(lamps, (std::vector<std::uint64_t>{0, 1, 2, 0}));
  // Even scatter of three: left edge, right edge, centre (left of it at inner 0: the centre).
  EXPECT_LT(balance[0], -0.05);
  EXPECT_GT(balance[1], 0.05);
  EXPECT_LT(balance[3], -0.05);
  // All sound off starts the round again at the first position.
  e->event(plain_event(EventKind::AllSoundOff));
  render(*e, 1024);
  e->event(key_event(60, true));
  render(*e, 1024);
  EXPECT_EQ(e->lamp, 0u);
}

TEST(EngineRender, ALaneHeldByAWorkerKeepsSoundingWithAFloorPeak) {
  auto e = prepared(controls_for(Voicing::Poly, 4));
  e->event(key_event(60, true));
  render(*e, 512);
  e->event(key_event(60, false));
  e->end_block(512);
  {
    HeldLane worker(e->lanes[0].lane->lock);
    const Stereo out = render(*e, 256);
    EXPECT_EQ(peak_of(out.left), 0.0);
    EXPECT_GE(e->lanes[0].peak, 1e-6);
    e->end_block(256);
  }
  EXPECT_TRUE(e->lanes[0].sounding);
  EXPECT_GE(e->meters[0], 1e-6f);
}

TEST(EngineRender, ANanFromTheVoiceSilencesTheLaneUntilItIsRestored) {
  auto e = prepared(controls_for(Voicing::Mono));
  e->event(key_event(60, true));
  render(*e, 256);
  Playing& p = playing(*e, 0);
  const LaneSettings s = e->lane_settings();
  Playing::Chunk c = p.lane(s);
  p.lane_out(c, 0, s, std::numeric_limits<double>::quiet_NaN(), 0.0);
  EXPECT_EQ(p.left[0], 0.0);
  EXPECT_TRUE(p.needs_restore);
  // Silent and not stepped while it waits.
  Playing::Buffer input{};
  const float phase = p.light.phase(0);
  Playing::play_from(p, input, 64, s, RATE, 1.0);
  for (std::size_t j = 0; j < 64; ++j) EXPECT_EQ(p.left[j], 0.0);
  EXPECT_EQ(p.light.phase(0), phase);
  // The next chunk's catch-up restores it, and the held key sounds again.
  const Stereo out = render(*e, 4096);
  EXPECT_FALSE(p.needs_restore);
  EXPECT_GT(peak_of(out.left, 2048), 1e-3);
}

// Plays the first `count` lanes of `grouped` as one group and the same lanes
// of `alone` one by one, and asks for the same bits on both sides.
void expect_group_plays_as_alone(Engine& grouped, Engine& alone, std::size_t count, const Playing::Buffer& input,
                                 const LaneSettings& s, int chunk) {
  std::array<Playing*, 10> lanes{};
  ASSERT_LE(count, lanes.size());
  for (std::size_t i = 0; i < count; ++i) lanes[i] = &playing(grouped, i);
  Playing::play_group(lanes.data(), count, 128, input, s, RATE);
  for (std::size_t i = 0; i < count; ++i) {
    Playing& p = playing(alone, i);
    Playing::play_from(p, input, 128, s, RATE, glide_coefficient(RATE));
    for (std::size_t j = 0; j < 128; ++j) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(lanes[i]->left[j]), std::bit_cast<std::uint64_t>(p.left[j]))
          << chunk << " " << i << " " << j;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(lanes[i]->right[j]), std::bit_cast<std::uint64_t>(p.right[j]));
    }
  }
}

// Five HI lanes played as one group sound exactly as each played alone: four
// advance their filters together, the fifth (beyond a group) plays alone.
TEST(EngineRender, AGroupOfHiLanesPlaysWhatEachLanePlaysAlone) {
  auto grouped = prepared(controls_for(Voicing::Poly, 5, false));
  auto alone = prepared(controls_for(Voicing::Poly, 5, false));
  for (Engine* e : {grouped.get(), alone.get()}) {
    for (std::uint32_t key = 0; key < 5; ++key) e->event(key_event(48 + 5 * key, true));
    render(*e, 256);
  }
  const LaneSettings s = grouped->lane_settings();
  Playing::Buffer input{};
  for (int chunk = 0; chunk < 6; ++chunk)
    ASSERT_NO_FATAL_FAILURE(expect_group_plays_as_alone(*grouped, *alone, 5, input, s, chunk));
  EXPECT_GT(playing(*grouped, 0).peak, 1e-4);
}

// Ten LO lanes with DOUBLE twins (detuned), ENTROPY and an input played as
// one group sound exactly as each played alone: eight lanes and their twins
// advance in the LO voice's lanes, the last two play alone.
TEST(EngineRender, AGroupOfLoLanesPlaysWhatEachLanePlaysAlone) {
  Controls c = controls_for(Voicing::Poly, 10, true);
  c.detune = 0.3;
  c.entropy = 0.5;
  auto grouped = prepared(c);
  auto alone = prepared(c);
  for (Engine* e : {grouped.get(), alone.get()}) {
    for (std::uint32_t key = 0; key < 10; ++key) e->event(key_event(40 + 4 * key, true));
    render(*e, 256);
  }
  const LaneSettings s = grouped->lane_settings();
  Playing::Buffer input{};
  for (std::size_t j = 0; j < input.size(); ++j) input[j] = 0.3 * std::sin(0.05 * static_cast<double>(j));
  for (int chunk = 0; chunk < 6; ++chunk) {
    ASSERT_TRUE(playing(*grouped, 0).lo);
    if (chunk == 3) { // a release in the middle of the group
      playing(*grouped, 2).held = false;
      playing(*alone, 2).held = false;
    }
    ASSERT_NO_FATAL_FAILURE(expect_group_plays_as_alone(*grouped, *alone, 10, input, s, chunk));
  }
  EXPECT_GT(playing(*grouped, 0).peak, 1e-4);
  EXPECT_TRUE(playing(*grouped, 0).twin->active); // the twins played too
}

TEST(EngineRender, RenderingAllocatesNothingWithEventsAndARestore) {
  struct Case {
    Voicing voicing;
    bool lo;
  };
  // POLY 10 at HI first: ten paired lanes with DOUBLE twins.
  for (const Case k : {Case{Voicing::Poly, false}, Case{Voicing::Poly, true}, Case{Voicing::Unison, false},
                       Case{Voicing::Mono, false}}) {
    Controls c = controls_for(k.voicing, 10, k.lo);
    c.detune = 0.3;
    c.entropy = 0.5;
    auto e = prepared(c);
    std::vector<float> left(128), right(128), in(128, 0.01f);
    zt41_test::AllocProbe probe;
    for (std::uint32_t key = 0; key < 10; ++key) e->event(key_event(48 + key, true));
    e->render(in, left, right);
    e->event(value_event(EventKind::Bend, 0.3f));
    e->event(value_event(EventKind::Wheel, 0.7f));
    e->event(key_event(48, false));
    e->event(key_event(70, true));
    c.width = 0.9;
    e->set(c);
    e->render(in, left, right);
    e->end_block(128);
    e->event(plain_event(EventKind::AllSoundOff)); // fade out, restore the lanes
    for (int block = 0; block < 3; ++block) {
      e->render(in, left, right);
      e->end_block(128);
    }
    EXPECT_FALSE(e->reset_pending) << k.lo;
    if (!k.lo) {
      EXPECT_FALSE(e->spares->slots[0].ready); // the lane took its spare
    }
    EXPECT_EQ(probe.count(), 0u) << static_cast<int>(k.voicing) << k.lo;
  }
}

} // namespace
} // namespace zt41_plugin::engine
