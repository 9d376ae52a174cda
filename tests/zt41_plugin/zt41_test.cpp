// The plug-in object: activation, reset, note input and block processing,
// driven through a small process context that records what the plug-in asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "support/alloc_probe.hpp"
#include "temp_dir.hpp"
#include "zt41/voice.hpp"
#include "zt41_plugin/learn_target.hpp"
#include "zt41_plugin/settings.hpp"
#include "zt41_plugin/zt41.hpp"

namespace zt41_plugin {
namespace {

using hostwire::audio_setup::BlockSetup;
using hostwire::audio_setup::RenderMode;
using hostwire::buffer::Buffer;
using hostwire::midi::NoteEvent;
namespace midi = hostwire::midi;
using zt41_plugin_test::ScopedEnv;
using zt41_plugin_test::TempDir;

// Hands out its events in order and applies parameter changes at once, as the
// wrappers do.
class Context final : public hostwire::context::process::ProcessContext {
public:
  std::vector<NoteEvent> events;
  std::size_t next = 0;
  RenderMode mode = RenderMode::Offline;
  std::size_t changes = 0;

  std::optional<NoteEvent> pop_event() noexcept override {
    if (next >= events.size()) return std::nullopt;
    return events[next++];
  }
  RenderMode render_mode() const noexcept override { return mode; }
  bool set_parameter_normalized(hostwire::params::internals::ParamPtr p, std::uint32_t,
                                float normalized) noexcept override {
    p.set_normalized_value(normalized);
    ++changes;
    return true;
  }
  const hostwire::transport::Transport& host_transport() const noexcept override { return transport_; }
  void emit_event(const NoteEvent&) noexcept override {}

private:
  hostwire::transport::Transport transport_{};
};

// Output and input buffers of one block, owning their samples.
struct Block {
  std::vector<std::vector<float>> out;
  std::vector<std::vector<float>> in;
  Buffer main;
  std::vector<Buffer> aux;

  Block(std::size_t n, std::size_t out_channels, std::size_t in_channels = 0)
      : out(out_channels, std::vector<float>(n)), in(in_channels, std::vector<float>(n)), main(out_channels) {
    main.set_samples(n);
    for (std::size_t c = 0; c < out_channels; ++c) main.set_channel(c, out[c]);
    if (in_channels > 0) {
      aux.emplace_back(in_channels);
      aux[0].set_samples(n);
      for (std::size_t c = 0; c < in_channels; ++c) aux[0].set_channel(c, in[c]);
    }
  }
  hostwire::plugin::AuxBuffers buffers() { return {aux, {}}; }
};

// Settings come from a folder of the test's own.
class Zt41Test : public ::testing::Test {
protected:
  TempDir dir;
  ScopedEnv shared{"NIMBEL_WORKS_SHARED", dir.path().string()};

  // A realtime activation, as hosts make it; the engine is prepared when it
  // returns unless `wait` is false (the first activation at a rate prepares
  // it on a thread of its own).
  static void activate(Zt41& z, float rate = 48000.0f, std::uint32_t max_block = 256, bool wait = true) {
    hostwire::context::init::InitContext init;
    ASSERT_TRUE(z.initialize(Zt41::AUDIO_IO_LAYOUTS[0], BlockSetup{rate, 1u, max_block, RenderMode::Realtime}, init));
    z.reset();
    if (wait) z.await_prepared();
  }
  static void run(Zt41& z, Context& ctx, std::size_t n = 256, std::size_t channels = 2) {
    Block b(n, channels);
    ctx.next = 0;
    EXPECT_EQ(z.process(b.main, b.buffers(), ctx), hostwire::plugin::ProcessResult::keep_alive());
  }
  static NoteEvent on(std::uint8_t note, std::uint8_t channel = 0, std::uint32_t at = 0) {
    return midi::NoteOn{at, std::nullopt, channel, note, 1.0f};
  }
  static NoteEvent off(std::uint8_t note, std::uint8_t channel = 0, std::uint32_t at = 0) {
    return midi::NoteOff{at, std::nullopt, channel, note, 0.0f};
  }
  static NoteEvent cc(std::uint8_t number, float value, std::uint32_t at = 0, std::uint8_t channel = 0) {
    return midi::ControlChange{at, channel, number, value};
  }
  static std::size_t knob_of(std::string_view id) {
    for (std::size_t k = 0; k < learn::KNOBS; ++k)
      if (learn::LEARNABLE[k].id == id) return k;
    ADD_FAILURE() << id;
    return 0;
  }
};

TEST_F(Zt41Test, GlideLengthAndActivation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double rate;
    std::uint32_t samples;
  } cases[] = {{0.0, 1},    {nan, 1},     {-48000.0, 1},          {44100.0, 441},
               {48000.0, 480}, {22050.0, 221}, {1e300, 4294967295u}, {std::numeric_limits<double>::infinity(), 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(samples_in_10ms(c.rate), c.samples) << c.rate;

  Zt41 z;
  EXPECT_EQ(z.samples_per_10ms, 1u);
  EXPECT_EQ(z.sample_rate, 48000.0);
  EXPECT_FALSE(z.helper.has_value());

  activate(z, 44100.0f, 0);
  EXPECT_EQ(z.samples_per_10ms, 441u);
  EXPECT_EQ(z.sample_rate, 44100.0);
  ASSERT_TRUE(z.helper.has_value());
  // A largest block of 0 counts as 1 for the worker period.
  EXPECT_EQ(z.engine.plan_period, std::optional<std::uint64_t>(22675));
  const auto* first = z.helper->shared().get();

  activate(z, 22050.0f, 512);
  EXPECT_EQ(z.samples_per_10ms, 221u);
  EXPECT_EQ(z.helper->shared().get(), first) << "one helper thread over two activations";

  // A rate with no finite period plans without one and still activates.
  activate(z, 0.0f, 256);
  EXPECT_EQ(z.samples_per_10ms, 1u);
  EXPECT_FALSE(z.engine.plan_period.has_value());
}

TEST_F(Zt41Test, SettingsChooseTheDialLaw) {
  Zt41 z;
  activate(z);
  EXPECT_FALSE(z.zt41_params()->hardware_dials->load());
  ASSERT_TRUE(settings::Settings::keep(settings::file(), settings::FrequencyDials::Hardware));
  activate(z);
  EXPECT_TRUE(z.zt41_params()->hardware_dials->load());
}

TEST_F(Zt41Test, HostAndScreenNotes) {
  Zt41 z;
  activate(z);
  Context ctx;
  const auto held = [&](std::uint8_t note) { return z.engine.held_keys.has(note); };
  const auto push = [&](std::uint8_t note, bool press) {
    const auto g = z.notes()->generation.load();
    ASSERT_TRUE(z.notes()->queue.try_push(local_notes::note_word(note, press, g)));
  };

  // Two channels: the release reaches the engine with the last of them.
  ctx.events = {on(60, 0), on(60, 1), off(60, 0)};
  run(z, ctx);
  EXPECT_TRUE(held(60));
  ctx.events = {off(60, 1)};
  run(z, ctx);
  EXPECT_FALSE(held(60));

  // Screen and host: the screen's release is not heard while the host holds.
  push(62, true);
  ctx.events = {on(62)};
  run(z, ctx);
  push(62, false);
  ctx.events = {};
  run(z, ctx);
  EXPECT_TRUE(held(62));
  EXPECT_EQ(z.notes()->held[0].load(), std::uint64_t{1} << 62) << "the held set is published";
  ctx.events = {off(62)};
  run(z, ctx);
  EXPECT_FALSE(held(62));

  // A word pushed before a generation change is dropped; one after is played.
  push(64, true);
  z.reset();
  run(z, ctx);
  EXPECT_FALSE(held(64));
  push(64, true);
  run(z, ctx);
  EXPECT_TRUE(held(64));

  // Reset leaves no key held in the engine and drops the host's notes too.
  ctx.events = {on(65)};
  run(z, ctx);
  z.reset();
  EXPECT_TRUE(z.engine.held_keys.empty());
  EXPECT_EQ(z.sources.merged()[1], 0u);

  // CC 123 ends host and screen notes and drops words pushed before it.
  push(66, true);
  ctx.events = {on(67), cc(123, 0.0f, 10)};
  run(z, ctx);
  EXPECT_TRUE(z.engine.held_keys.empty());
  push(68, true);
  ctx.events = {};
  run(z, ctx);
  EXPECT_TRUE(held(68));

  // The editor's panic silences a host note; the host's later release is
  // still accepted and nothing stays held.
  ctx.events = {on(70)};
  run(z, ctx);
  z.notes()->generation.fetch_add(1);
  z.notes()->reset_requests.fetch_add(1);
  push(71, true); // carries the new generation: played after the panic
  ctx.events = {};
  run(z, ctx);
  EXPECT_FALSE(held(70));
  EXPECT_FALSE(held(68));
  EXPECT_TRUE(held(71));
  EXPECT_EQ(z.seen_reset, 1u);
}

// The editor lets go of its notes by raising the generation and asks for a
// panic by raising the request count; neither needs a word after it.
TEST_F(Zt41Test, EditorReleaseAndPanicNeedNoWord) {
  Zt41 z;
  activate(z);
  Context ctx;
  const auto held = [&](std::uint8_t note) { return z.engine.held_keys.has(note); };
  ASSERT_TRUE(z.notes()->queue.try_push(local_notes::note_word(60, true, z.notes()->generation.load())));
  run(z, ctx);
  ASSERT_TRUE(held(60));
  z.notes()->generation.fetch_add(1);
  run(z, ctx);
  EXPECT_FALSE(held(60)) << "the editor's release";
  EXPECT_EQ(z.notes()->held[0].load(), 0u);

  ctx.events = {on(62)};
  run(z, ctx);
  ctx.events = {};
  ASSERT_TRUE(held(62));
  z.notes()->reset_requests.fetch_add(1);
  run(z, ctx);
  EXPECT_FALSE(held(62)) << "the editor's panic";
  EXPECT_EQ(z.seen_reset, 1u);
}

TEST_F(Zt41Test, ControllersAndWheels) {
  Zt41 z;
  activate(z);
  Context ctx;
  auto& map = *z.zt41_params()->midi_map;
  map.arm(3);
  const std::uint32_t armed = map.armed.load();
  ctx.events = {cc(1, 0.3f), midi::PitchBend{0, 0, 0.5f}};
  run(z, ctx);
  EXPECT_EQ(z.engine.wheel, 0.3f);
  EXPECT_EQ(z.engine.bend, 0.0f);
  EXPECT_EQ(map.rejected.load(), (armed & ~0xffu) | 2u) << "CC 1 is refused with its byte";
  EXPECT_TRUE(map.learning().has_value()) << "the learn stays armed";

  ctx.events = {midi::PitchBend{0, 0, 1.0f}};
  run(z, ctx);
  EXPECT_EQ(z.engine.bend, 1.0f);
  EXPECT_EQ(editor::Meters::value(z.meters()->pitch), static_cast<float>(0.5 + 0.5 * (2.0 / 8.07)));
  ctx.events = {cc(121, 0.0f)};
  run(z, ctx);
  EXPECT_EQ(z.engine.bend, 0.0f);
}

TEST_F(Zt41Test, LearnedKnobGlidesInShortChunks) {
  Zt41 z;
  activate(z);
  auto& params = *z.zt41_params();
  const std::size_t k = knob_of("cutoff");
  ASSERT_TRUE(params.midi_map->assign(k, 0, 20));
  Context ctx;
  ctx.events = {cc(20, 1.0f, 10)};
  run(z, ctx);
  ASSERT_EQ(z.glide_count, 1u);
  const snapshot::CcGlide g = z.glides[k];
  EXPECT_EQ(g.to, params.cutoff.value());
  EXPECT_EQ(g.from, params.cutoff.default_plain_value());
  EXPECT_EQ(g.length, 480u);
  EXPECT_EQ(g.elapsed, 246u);
  EXPECT_EQ(ctx.changes, 1u);
  // Chunks of 32 from the change at 10: the last snapshot was taken at 234,
  // 224 samples into the glide (chunks of 128 would have taken it at 128).
  snapshot::CcGlide at = g;
  at.elapsed = 224;
  EXPECT_EQ(z.engine.controls, snapshot::controls_with(params, snapshot::GlideReader{{&at, 1}, 1}));

  // The same value again is no change.
  ctx.events = {cc(20, 1.0f)};
  run(z, ctx);
  EXPECT_EQ(ctx.changes, 1u);
  EXPECT_EQ(z.glide_count, 0u) << "480 samples of glide ran out in the second block";
  // It ran out at the block's end; the next block starts from the final value.
  ctx.events = {};
  run(z, ctx, 1);
  EXPECT_EQ(z.engine.controls, snapshot::controls(params));

  // Host automation of a gliding parameter ends its glide.
  ctx.events = {cc(20, 0.0f)};
  run(z, ctx, 64);
  ASSERT_EQ(z.glide_count, 1u);
  params.cutoff.set_plain_value(1.0f);
  ctx.events = {};
  run(z, ctx, 64);
  EXPECT_EQ(z.glide_count, 0u);
  EXPECT_FALSE(z.glides[k].active);

  // A stepped control changes at once, with no glide.
  const std::size_t v = knob_of("voices");
  ASSERT_TRUE(params.midi_map->assign(v, 0, 21));
  ctx.events = {cc(21, 1.0f)};
  run(z, ctx);
  EXPECT_EQ(z.glide_count, 0u);
  EXPECT_EQ(params.voices.value(), 10);
}

TEST_F(Zt41Test, EventsOutsideTheBlock) {
  Zt41 z;
  activate(z);
  Context ctx;
  // A 0-sample block delivers every event and still publishes the meters.
  ctx.events = {on(60), midi::PitchBend{0, 0, 1.0f}};
  run(z, ctx, 0);
  EXPECT_TRUE(z.engine.held_keys.has(60));
  EXPECT_GT(editor::Meters::value(z.meters()->pitch), 0.5f);
  EXPECT_NE(z.meters()->lamps.load(), 0u);
  // An event beyond the block is delivered at the end of the call.
  ctx.events = {off(60, 0, 1000)};
  run(z, ctx, 64);
  EXPECT_FALSE(z.engine.held_keys.has(60));
  EXPECT_EQ(ctx.next, 1u);
}

// Two instances with one seed play the same; `out` and `in` channel counts vary.
TEST_F(Zt41Test, MonoOutputAndExternalInput) {
  const auto render = [&](std::size_t outs, std::size_t ins, float a, float b) {
    Zt41 z;
    z.zt41_params()->noise_seed->store(7);
    z.zt41_params()->ext_on.set_plain_value(true);
    z.zt41_params()->ext_volume.set_plain_value(10.0f);
    activate(z);
    Context ctx;
    ctx.events = {on(57)};
    std::vector<float> all;
    for (int blk = 0; blk < 4; ++blk) {
      Block bl(256, outs, ins);
      for (std::size_t s = 0; s < 256; ++s) {
        const float x = 0.2f * std::sin(0.05f * static_cast<float>(s));
        if (ins > 0) bl.in[0][s] = a * x;
        if (ins > 1) bl.in[1][s] = s % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : b * x;
      }
      ctx.next = 0;
      z.process(bl.main, bl.buffers(), ctx);
      ctx.events.clear();
      for (const auto& ch : bl.out) all.insert(all.end(), ch.begin(), ch.end());
    }
    return all;
  };
  const auto stereo = render(2, 0, 0, 0);
  const auto mono = render(1, 0, 0, 0);
  ASSERT_EQ(mono.size() * 2, stereo.size());
  double energy = 0.0;
  for (std::size_t blk = 0; blk < 4; ++blk)
    for (std::size_t s = 0; s < 256; ++s) {
      const float l = stereo[blk * 512 + s], r = stereo[blk * 512 + 256 + s];
      EXPECT_EQ(mono[blk * 256 + s], (l + r) * 0.5f);
      energy += static_cast<double>(l) * l;
    }
  EXPECT_GT(energy, 0.0);

  // Two input channels, the second NaN at every seventh sample: there the mix
  // is the first channel divided by 2, elsewhere the mean of both.
  const auto two = render(2, 2, 1.0f, 1.0f);
  const auto one = render(2, 1, 1.0f, 0.0f);
  EXPECT_NE(two, one);
  EXPECT_NE(two, stereo) << "the input is heard";
}

TEST_F(Zt41Test, AutoGainFollowsTheStore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<float, 4> c = drive::BUILT_IN;
  EXPECT_NEAR(makeup(true, 9.0, c), std::pow(10.0, -6.585 / 20.0), 1e-8);
  EXPECT_NEAR(makeup(true, 30.0, c), std::pow(10.0, -12.42 / 20.0), 1e-8);
  EXPECT_NEAR(makeup(true, 3.0, c), std::pow(10.0, -2.37 / 20.0), 1e-7);
  for (double d : {0.0, -3.0, nan, std::numeric_limits<double>::infinity()}) EXPECT_EQ(makeup(true, d, c), 1.0) << d;
  EXPECT_EQ(makeup(false, 9.0, c), 1.0);
  EXPECT_EQ(makeup(true, 9.0, {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0}), 1.0);

  Zt41 z;
  auto& params = *z.zt41_params();
  params.drive.set_plain_value(9.0f);
  params.auto_gain.set_plain_value(true);
  activate(z);
  Context ctx;
  run(z, ctx);
  EXPECT_EQ(z.engine.makeup_target, makeup(true, 9.0, c));

  // A loaded curve (hash not published) glides fast; a measured one slowly.
  const drive::Curve loaded{-1.0f, -2.0f, -3.0f, -4.0f};
  params.drive_curve.store->load(drive::Saved{0, loaded});
  run(z, ctx);
  EXPECT_EQ(z.engine.auto_gain_points, loaded);
  EXPECT_EQ(z.engine.makeup_target, makeup(true, 9.0, loaded));
  EXPECT_EQ(z.engine.makeup_coefficient, z.engine.makeup_fast);

  const drive::Curve measured{-2.0f, -4.0f, -6.0f, -8.0f};
  params.drive_curve.check->store(drive::check(measured));
  params.drive_curve.store->load(drive::Saved{0, measured});
  run(z, ctx);
  EXPECT_EQ(z.engine.makeup_target, makeup(true, 9.0, measured));
  EXPECT_EQ(z.engine.makeup_coefficient, z.engine.makeup_slow);
}

TEST_F(Zt41Test, MetersOnlyWhileWatched) {
  Zt41 z;
  activate(z);
  Context ctx;
  ctx.events = {on(57)};
  run(z, ctx);
  EXPECT_EQ(z.meters()->output.load(), 0u) << "no peaks without a watcher";
  z.meters()->watchers.store(1);
  for (int i = 0; i < 4; ++i) {
    ctx.events.clear();
    run(z, ctx);
  }
  const float peak = editor::Meters::value(z.meters()->output);
  EXPECT_GT(peak, 0.0f);
  EXPECT_TRUE(std::isfinite(peak));
  EXPECT_EQ(z.meters()->lamps.load(), 1u) << "MONO lights the first lamp";
}

TEST_F(Zt41Test, AudioPathAllocatesNothing) {
  Zt41 z;
  activate(z);
  auto& params = *z.zt41_params();
  ASSERT_TRUE(params.midi_map->assign(knob_of("cutoff"), 0, 20));
  Context ctx;
  ctx.events.reserve(16);
  Block b(256, 2, 2);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(z.notes()->queue.try_push(local_notes::note_word(40 + i % 40, i % 2 == 0, 0)));
  const drive::Curve curve{-1.0f, -2.0f, -3.0f, -4.0f};
  params.drive_curve.store->load(drive::Saved{0, curve});
  ctx.events = {on(60), on(62, 1, 5), cc(20, 0.7f, 10), midi::PitchBend{20, 0, 0.2f}, cc(1, 0.5f, 30),
                cc(120, 0.0f, 100), on(64, 0, 120), cc(123, 0.0f, 200), off(64, 0, 250)};
  z.meters()->watchers.store(1);
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 3; ++i) {
    ctx.next = 0;
    z.process(b.main, b.buffers(), ctx);
  }
  EXPECT_EQ(probe.count(), 0u);

  // A host may call from a thread that has never rendered: its first block
  // allocates nothing either (the solver's thread-locals need no set-up).
  std::size_t first_block = 1;
  std::thread fresh([&] {
    zt41_test::AllocProbe p;
    ctx.next = 0;
    z.process(b.main, b.buffers(), ctx);
    first_block = p.count();
  });
  fresh.join();
  EXPECT_EQ(first_block, 0u);
}

// An offline render never starts without the full voice: an instance whose
// engine is still being prepared in the background (a realtime activation at
// a rate not built yet) waits at its first offline block, and renders the
// same bits as one prepared in place (the rate built by then).
TEST_F(Zt41Test, OfflineBlocksWaitForABackgroundPreparation) {
  constexpr float RATE = 32000.0f; // built by no other test
  ASSERT_FALSE(zt41::voice::Voice::has_prototype(RATE));
  std::vector<std::vector<float>> renders;
  for (const bool background : {true, false}) {
    Zt41 z;
    z.zt41_params()->noise_seed->store(0x5eed);
    activate(z, RATE, 256, false);
    EXPECT_EQ(z.prepared(), !background);
    Context ctx; // offline
    std::vector<float> out;
    for (int i = 0; i < 40; ++i) {
      Block b(256, 2);
      ctx.events = {};
      if (i == 0) ctx.events = {on(57)};
      if (i == 30) ctx.events = {off(57)};
      ctx.next = 0;
      EXPECT_EQ(z.process(b.main, b.buffers(), ctx), hostwire::plugin::ProcessResult::keep_alive());
      EXPECT_TRUE(z.prepared());
      out.insert(out.end(), b.out[0].begin(), b.out[0].end());
    }
    renders.push_back(std::move(out));
  }
  EXPECT_GT(*std::ranges::max_element(renders[0]), 0.0f);
  EXPECT_TRUE(renders[0] == renders[1]) << "the same bits however the engine was prepared";
}

// A reactivation at a rate whose voice is not built yet, while keys are held
// from before: what the blocks during the build say reaches the engine with
// the first block after it. A key held from before and released during the
// build ends; a key pressed during the build and still held starts; an
// all-notes-off ends every key before it, and the bend sent after it holds.
TEST_F(Zt41Test, EventsDuringABuildReachTheEngineWhenItIsDone) {
  struct Case {
    const char* name;
    float rate; // built by no other test
    std::vector<NoteEvent> during;
    std::vector<std::uint8_t> held_after;
    float bend_after;
  };
  const Case cases[] = {
      {"a key from before released, another pressed", 8009.0f, {off(60), on(64), on(67), off(67)}, {64}, 0.0f},
      {"all notes off, then a key and a bend", 8011.0f,
       {on(64), cc(123, 0.0f), on(65), midi::PitchBend{0, 0, 1.0f}}, {65}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(zt41::voice::Voice::has_prototype(c.rate));
    Zt41 z;
    activate(z); // 48 kHz
    Context ctx;
    ctx.mode = RenderMode::Realtime;
    ctx.events = {on(60)};
    run(z, ctx);
    ASSERT_TRUE(z.engine.held_keys.has(60));

    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
    z.build_voice = [&](double voice_rate) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return opened; });
      lock.unlock();
      (void)zt41::voice::Voice::prototype(voice_rate);
    };
    z.deactivate();
    hostwire::context::init::InitContext init;
    ASSERT_TRUE(z.initialize(Zt41::AUDIO_IO_LAYOUTS[0], BlockSetup{c.rate, 1u, 256, RenderMode::Realtime}, init));
    ASSERT_FALSE(z.prepared());
    for (const NoteEvent& e : c.during) {
      ctx.events = {e};
      run(z, ctx);
      EXPECT_EQ(ctx.next, 1u) << "the block takes its event";
    }
    {
      std::lock_guard lock(m);
      opened = true;
    }
    cv.notify_all();
    z.await_prepared();
    ctx.events = {};
    run(z, ctx);
    for (unsigned k = 0; k < 128; ++k) {
      const bool want = std::ranges::find(c.held_after, k) != c.held_after.end();
      EXPECT_EQ(z.engine.held_keys.has(k), want) << k;
    }
    EXPECT_FLOAT_EQ(z.engine.bend, c.bend_after);
    z.deactivate();
  }
}

} // namespace
} // namespace zt41_plugin
