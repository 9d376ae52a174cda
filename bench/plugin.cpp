// The plug-in object's block cost: `Zt41::process` per 256-sample block at
// 48 kHz, one held note, QUALITY LO and HI, with and without a learned
// controller gliding CUTOFF (a new glide every block, so every block renders
// in 32-sample chunks with a snapshot before each).
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostwire/wrapper/ftz.hpp"
#include "zt41_plugin/learn_target.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

using zt41_plugin::Zt41;
namespace midi = hostwire::midi;

// Drives one `Zt41` without a host, with `Context` playing the host's side of a block. `process`
// sets quality and the controller mapping, initializes and resets the plug-in, sends one note-on,
// runs untimed blocks and then times the rest. `Context::next` has to be rewound before each call,
// or events already handed out are not delivered again.
constexpr float RATE = 48000.0f;
constexpr std::uint32_t BLOCK = 256;

class Context final : public hostwire::context::process::ProcessContext {
public:
  std::vector<midi::NoteEvent> events;
  std::size_t next = 0;
  std::optional<midi::NoteEvent> pop_event() noexcept override {
    if (next >= events.size()) return std::nullopt;
    return events[next++];
  }
  hostwire::audio_setup::RenderMode render_mode() const noexcept override {
    return hostwire::audio_setup::RenderMode::Offline;
  }
  bool set_parameter_normalized(hostwire::params::internals::ParamPtr p, std::uint32_t, float v) noexcept override {
    p.set_normalized_value(v);
    return true;
  }
  const hostwire::transport::Transport& host_transport() const noexcept override { return transport_; }
  void emit_event(const midi::NoteEvent&) noexcept override {}

private:
  hostwire::transport::Transport transport_{};
};

std::size_t cutoff_knob() {
  for (std::size_t k = 0; k < zt41_plugin::learn::KNOBS; ++k)
    if (zt41_plugin::learn::LEARNABLE[k].id == "cutoff") return k;
  return 0;
}

void process(benchmark::State& state) {
  const bool hi = state.range(0) != 0;
  const bool glide = state.range(1) != 0;
  const hostwire::wrapper::FtzGuard ftz;
  Zt41 z;
  auto& params = *z.zt41_params();
  const auto q = params.find("quality");
  q->set_normalized_value(*q->string_to_normalized_value(hi ? "HI" : "LO"));
  // The pair 0, 20 has to match the one in the `ControlChange` below, or the glide no longer
  // reaches CUTOFF. The mapping is made in all four cases, so glide on and off differ only in the
  // event sent.
  params.midi_map->assign(cutoff_knob(), 0, 20);
  hostwire::context::init::InitContext init;
  z.initialize(Zt41::AUDIO_IO_LAYOUTS[0], {RATE, 1u, BLOCK, hostwire::audio_setup::RenderMode::Offline}, init);
  z.reset();

  std::vector<float> left(BLOCK), right(BLOCK);
  hostwire::buffer::Buffer buffer(2);
  buffer.set_samples(BLOCK);
  buffer.set_channel(0, left);
  buffer.set_channel(1, right);
  Context ctx;
  ctx.events = {midi::NoteOn{0, std::nullopt, 0, 57, 1.0f}};
  z.process(buffer, {}, ctx);
  // The note-on is dropped and no note-off follows, so the note stays held without being struck
  // again.
  ctx.events.clear();
  ctx.events.reserve(1);
  // Settle the note's attack before measuring.
  for (int i = 0; i < 200; ++i) {
    // 200 blocks of 256 samples are 51,200 samples, about 1.07 s.
    ctx.next = 0;
    z.process(buffer, {}, ctx);
  }
  float value = 0.25f;
  for (auto _ : state) {
    if (glide) {
      ctx.events.assign(1, midi::ControlChange{0, 0, 20, value});
      // Both values are exact in a float, so the comparison holds and successive blocks get 0.25,
      // 0.75, 0.25 and so on.
      value = value == 0.25f ? 0.75f : 0.25f;
    }
    ctx.next = 0;
    benchmark::DoNotOptimize(z.process(buffer, {}, ctx));
    benchmark::ClobberMemory();
  }
  // Audio seconds rendered, divided by the measured time and inverted. A block lasts 256 / 48000
  // s, about 5.33 ms, so 0.533 ms of work per block reads as 0.1.
  state.counters["block_period_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK / RATE, benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(process)->ArgNames({"hi", "glide"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
