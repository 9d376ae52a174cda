// The VST3 process call's own cost around a plug-in that does almost nothing:
// a quiet 512-sample block, and one with automation that splits it into nine
// sub-blocks plus notes, hidden controller ids and note expressions.
#include <benchmark/benchmark.h>

#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "mock_plugin.hpp"
#include "vst3_host.hpp"

#include <vector>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = hostwire::wrapper::vst3;
namespace host = zt41_host::vst3;

// Members initialize in declaration order, and the later ones depend on the earlier: inner comes
// from w, and outs and ins take the addresses of vector storage that must already exist.
struct Rig {
  vst3::Wrapper<mock::MockPlugin>* w = vst3::Wrapper<mock::MockPlugin>::make();
  vst3::WrapperInner<mock::MockPlugin>& inner = w->inner_for_testing();
  std::vector<float> l = std::vector<float>(512), r = std::vector<float>(512);
  std::vector<float> el = std::vector<float>(512), er = std::vector<float>(512);
  float* outs[2]{l.data(), r.data()};
  float* ins[2]{el.data(), er.data()};
  abi::AudioBusBuffers out{}, in{};

  // The setup is given before activation, and processing starts last. Its 512-sample maximum
  // matches the numSamples that data() puts in each block.
  Rig() {
    abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, 512, 48000.0};
    inner.setupProcessing(&setup);
    inner.setActive(true);
    inner.setProcessing(true);
    out.numChannels = in.numChannels = 2;
    out.channelBuffers32 = outs;
    in.channelBuffers32 = ins;
  }
  // Gives back the reference held through w; inner must not be used after this.
  ~Rig() { w->release(); }
  // The result only points at the rig's buses and the caller's lists, so all of them must outlive
  // the process calls.
  abi::ProcessData data(abi::IParameterChanges* changes, abi::IEventList* events) {
    abi::ProcessData d{};
    d.numSamples = 512;
    d.numInputs = d.numOutputs = 1;
    d.inputs = &in;
    d.outputs = &out;
    d.inputParameterChanges = changes;
    d.inputEvents = events;
    return d;
  }
};

void BM_Vst3ProcessQuiet(benchmark::State& state) {
  Rig rig;
  abi::ProcessData d = rig.data(nullptr, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(rig.inner.process(&d));
}
BENCHMARK(BM_Vst3ProcessQuiet);

void BM_Vst3ProcessAutomation(benchmark::State& state) {
  Rig rig;
  host::ParamChanges changes;
  auto& gain = changes.add(hostwire::param_id_hash("gain"));
  // Offsets run from 56 to 448, all strictly inside the 512-sample block, so eight cuts leave nine
  // pieces.
  for (int i = 1; i <= 8; ++i) gain.points.push_back({i * 56, i / 10.0});
  changes.add(vst3::kMidiCcStart + 74).points = {{100, 0.5}, {300, 0.25}};
  host::EventList events;
  // Offsets stay in ascending order: note i starts at 30i and its expression follows at 30i + 5,
  // before the next note. The last pair falls at 450 and 455.
  for (int i = 0; i < 16; ++i) {
    events.events.push_back(host::EventList::note_on(i * 30, static_cast<abi::int16>(48 + i), i));
    events.events.push_back(host::EventList::expression(i * 30 + 5, abi::kTuningTypeID, i, 0.6));
  }
  abi::ProcessData d = rig.data(&changes, &events);
  // Each iteration replays the same block, with no note-offs between repeats.
  for (auto _ : state) benchmark::DoNotOptimize(rig.inner.process(&d));
}
BENCHMARK(BM_Vst3ProcessAutomation);

} // namespace
