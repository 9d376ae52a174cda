// The VST3 instance driven as a host drives it: interfaces and references,
// buses and arrangements, activation and its guards, state through a stream,
// the controller's parameters and tables, the process call and the view with
// and without the host's run loop.
#include "hostwire/wrapper/vst3/factory.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "mock_plugin.hpp"
#include "support/alloc_probe.hpp"
#include "support/no_hang.hpp"
#include "vst3_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace vst3 = hostwire::wrapper::vst3;
namespace host = zt41_host::vst3;
using hostwire::param_id_hash;
using host::iid_of;

using W = vst3::Wrapper<mock::MockPlugin>;

// A plug-in without an editor.
struct NoEditorPlugin : mock::MockPlugin {
  std::unique_ptr<hostwire::editor::Editor> editor(hostwire::plugin::AsyncExecutor) { return nullptr; }
};

const std::uint32_t kGain = param_id_hash("gain");
const std::uint32_t kLevel = param_id_hash("level");
const std::uint32_t kBypass = param_id_hash("bypass");

// Waits (up to 5 s) until `done()` holds.
template <class F>
bool eventually(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class I>
I* face(W* w, const abi::Iid& iid) {
  void* obj = nullptr;
  if (w->query(iid_of(iid), &obj) != abi::kResultOk) return nullptr;
  w->release();
  return static_cast<I*>(obj);
}

// One instance with its tables, a component handler, and output buffers for
// the main (stereo) bus and the auxiliary input.
struct Instance {
  W* w = W::make();
  abi::IComponent* component = face<abi::IComponent>(w, abi::IComponent_iid);
  abi::IAudioProcessor* processor = face<abi::IAudioProcessor>(w, abi::IAudioProcessor_iid);
  abi::IEditController* controller = face<abi::IEditController>(w, abi::IEditController_iid);
  host::RecordingHandler handler;

  std::vector<float> out_l = std::vector<float>(1024, 9.0f), out_r = std::vector<float>(1024, 9.0f);
  std::vector<float> in_l = std::vector<float>(1024, 0.0f), in_r = std::vector<float>(1024, 0.0f);
  float* outs[2]{out_l.data(), out_r.data()};
  float* ins[2]{in_l.data(), in_r.data()};
  abi::AudioBusBuffers out_bus{};
  abi::AudioBusBuffers in_bus{};

  Instance() {
    controller->setComponentHandler(&handler);
    out_bus.numChannels = 2;
    out_bus.channelBuffers32 = outs;
    in_bus.numChannels = 2;
    in_bus.channelBuffers32 = ins;
  }
  ~Instance() {
    controller->setComponentHandler(nullptr);
    w->release();
  }
  vst3::WrapperInner<mock::MockPlugin>& inner() { return w->inner_for_testing(); }
  mock::MockPlugin& plugin() { return inner().plugin_for_testing(); }
  mock::MockParams& params() { return *plugin().params_; }

  abi::tresult setup(double rate = 48000.0, abi::int32 max = 512, abi::int32 mode = abi::kRealtime) {
    abi::ProcessSetup s{mode, abi::kSample32, max, rate};
    return processor->setupProcessing(s);
  }
  void start(abi::int32 max = 512) {
    ASSERT_EQ(setup(48000.0, max), abi::kResultOk);
    ASSERT_EQ(component->setActive(true), abi::kResultOk);
    ASSERT_EQ(processor->setProcessing(true), abi::kResultOk);
  }
  abi::ProcessData data(abi::int32 samples, abi::IParameterChanges* in = nullptr, abi::IEventList* events = nullptr,
                        abi::IParameterChanges* out = nullptr) {
    abi::ProcessData d{};
    d.processMode = abi::kRealtime;
    d.symbolicSampleSize = abi::kSample32;
    d.numSamples = samples;
    d.numInputs = 1;
    d.numOutputs = 1;
    d.inputs = &in_bus;
    d.outputs = &out_bus;
    d.inputParameterChanges = in;
    d.outputParameterChanges = out;
    d.inputEvents = events;
    return d;
  }
  abi::tresult run(abi::ProcessData d) { return processor->process(d); }
};

// --- The object --------------------------------------------------------------

TEST(Vst3Wrapper, AnswersSevenDistinctTablesEachWithOneReference) {
  W* w = W::make();
  const abi::Iid* ids[] = {&abi::IComponent_iid,        &abi::IEditController_iid, &abi::IAudioProcessor_iid,
                           &abi::IMidiMapping_iid,      &abi::INoteExpressionController_iid,
                           &abi::IProcessContextRequirements_iid, &abi::IUnitInfo_iid};
  std::vector<void*> seen;
  for (const abi::Iid* id : ids) {
    void* obj = nullptr;
    ASSERT_EQ(w->query(iid_of(*id), &obj), abi::kResultOk);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), obj), 0);
    seen.push_back(obj);
    // The pointer answers the same question itself (its own subobject's table).
    void* again = nullptr;
    EXPECT_EQ(static_cast<abi::FUnknown*>(obj)->queryInterface(iid_of(*id), &again), abi::kResultOk);
    EXPECT_EQ(again, obj);
  }
  void* base = nullptr;
  EXPECT_EQ(w->query(iid_of(abi::IPluginBase_iid), &base), abi::kResultOk);
  EXPECT_EQ(base, seen[0]);
  void* none = &base;
  EXPECT_EQ(w->query(iid_of(abi::IPlugView_iid), &none), abi::kNoInterface);
  EXPECT_EQ(none, nullptr);
  // 1 + 7 + 7 + 1 references; all released leaves the creator's.
  EXPECT_EQ(w->add_ref(), 17u);
  for (int i = 0; i < 16; ++i) w->release();
  EXPECT_EQ(w->release(), 0u);
}

TEST(Vst3Wrapper, FactoryCreatesTheRequestedTableOrNothing) {
  auto* f = static_cast<abi::IPluginFactory*>(vst3::Exports<mock::MockPlugin>::get_plugin_factory());
  const char* cid = mock::MockPlugin::VST3_CLASS_ID.data();
  void* obj = nullptr;
  ASSERT_EQ(f->createInstance(cid, iid_of(abi::IAudioProcessor_iid), &obj), abi::kResultOk);
  auto* processor = static_cast<abi::IAudioProcessor*>(obj);
  EXPECT_EQ(processor->getTailSamples(), abi::kNoTail);
  EXPECT_EQ(processor->release(), 0u);
  obj = f;
  EXPECT_EQ(f->createInstance(cid, iid_of(abi::IPlugView_iid), &obj), abi::kInvalidArgument);
  EXPECT_EQ(obj, nullptr);
  f->release();
}

// --- Component and processor ---------------------------------------------------

TEST(Vst3Wrapper, BusesArrangementsAndRouting) {
  Instance t;
  EXPECT_EQ(t.component->getBusCount(abi::kAudio, abi::kInput), 1);
  EXPECT_EQ(t.component->getBusCount(abi::kAudio, abi::kOutput), 1);
  EXPECT_EQ(t.component->getBusCount(abi::kEvent, abi::kInput), 1);
  EXPECT_EQ(t.component->getBusCount(abi::kEvent, abi::kOutput), 0);
  abi::BusInfo info{};
  ASSERT_EQ(t.component->getBusInfo(abi::kAudio, abi::kInput, 0, info), abi::kResultOk);
  EXPECT_EQ(info.busType, abi::kAux);
  EXPECT_EQ(std::u16string(info.name), u"External Input");
  ASSERT_EQ(t.component->getBusInfo(abi::kAudio, abi::kOutput, 0, info), abi::kResultOk);
  EXPECT_EQ(info.busType, abi::kMain);
  EXPECT_EQ(info.channelCount, 2);
  ASSERT_EQ(t.component->getBusInfo(abi::kEvent, abi::kInput, 0, info), abi::kResultOk);
  EXPECT_EQ(info.channelCount, 16);
  EXPECT_EQ(std::u16string(info.name), u"Note Input");
  EXPECT_EQ(t.component->getBusInfo(abi::kAudio, abi::kOutput, 1, info), abi::kInvalidArgument);
  EXPECT_EQ(t.component->getBusInfo(abi::kEvent, abi::kInput, 1, info), abi::kInvalidArgument);
  EXPECT_EQ(t.component->getBusInfo(abi::kAudio, 7, 0, info), abi::kInvalidArgument);
  EXPECT_EQ(t.component->activateBus(abi::kAudio, abi::kOutput, 0, 1), abi::kResultOk);
  EXPECT_EQ(t.component->activateBus(abi::kAudio, abi::kOutput, 1, 1), abi::kInvalidArgument);

  abi::RoutingInfo in{abi::kAudio, 0, 1}, out{9, 9, 9};
  EXPECT_EQ(t.component->getRoutingInfo(in, out), abi::kResultFalse);
  EXPECT_EQ(out.mediaType, 0);
  EXPECT_EQ(out.busIndex, 0);
  EXPECT_EQ(out.channel, 0);

  struct Case {
    abi::SpeakerArrangement in, out;
    abi::int32 ins;
    abi::tresult expected;
    abi::SpeakerArrangement out_after;
  };
  const Case cases[] = {
      {abi::SpeakerArr::kMono, abi::SpeakerArr::kMono, 1, abi::kResultOk, abi::SpeakerArr::kMono},
      {abi::SpeakerArr::kStereo, abi::SpeakerArr::kStereo, 1, abi::kResultOk, abi::SpeakerArr::kStereo},
      {abi::SpeakerArr::kMono, abi::SpeakerArr::kStereo, 1, abi::kResultFalse, abi::SpeakerArr::kStereo},  // layout kept
      {abi::SpeakerArr::kStereo, abi::SpeakerArr::kStereo, 2, abi::kResultFalse, abi::SpeakerArr::kStereo},
  };
  for (const auto& c : cases) {
    abi::SpeakerArrangement ins[2]{c.in, c.in}, outs[1]{c.out};
    EXPECT_EQ(t.processor->setBusArrangements(ins, c.ins, outs, 1), c.expected);
    abi::SpeakerArrangement arr = 0;
    ASSERT_EQ(t.processor->getBusArrangement(abi::kOutput, 0, arr), abi::kResultOk);
    EXPECT_EQ(arr, c.out_after);
  }
  abi::SpeakerArrangement arr = 0;
  EXPECT_EQ(t.processor->getBusArrangement(abi::kOutput, 1, arr), abi::kInvalidArgument);
  EXPECT_EQ(t.processor->setBusArrangements(nullptr, 1, &arr, 1), abi::kInvalidArgument);
  EXPECT_EQ(t.processor->canProcessSampleSize(abi::kSample32), abi::kResultOk);
  EXPECT_EQ(t.processor->canProcessSampleSize(abi::kSample64), abi::kResultFalse);
  auto* req = face<abi::IProcessContextRequirements>(t.w, abi::IProcessContextRequirements_iid);
  EXPECT_EQ(req->getProcessContextRequirements(), 1244u);
}

TEST(Vst3Wrapper, SetupProcessingRefusesWhatCannotBePreparedFor) {
  Instance t;
  struct Case {
    double rate;
    abi::int32 max;
  };
  const Case refused[] = {{48000.0, 0}, {48000.0, -1}, {0.0, 512}, {-48000.0, 512}, {NAN, 512}, {INFINITY, 512},
                          {1e300, 512}};
  for (const auto& c : refused) EXPECT_EQ(t.setup(c.rate, c.max), abi::kInvalidArgument) << c.rate << " " << c.max;
  EXPECT_FALSE(t.inner().block_setup().has_value());
  // Activation needs a setup and does not reach the plug-in without one.
  EXPECT_EQ(t.component->setActive(true), abi::kResultFalse);
  EXPECT_EQ(t.plugin().initializes, 0);

  ASSERT_EQ(t.setup(48000.0, 512, 7), abi::kResultOk);
  const auto setup = t.inner().block_setup();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->sample_rate, 48000.0f);
  EXPECT_EQ(setup->max_buffer_size, 512u);
  EXPECT_EQ(setup->process_mode, hostwire::audio_setup::RenderMode::Realtime);
  ASSERT_EQ(t.component->setActive(true), abi::kResultOk);
  EXPECT_EQ(t.plugin().initializes, 1);
  // The reported latency is new: the host is asked to restart at once (main thread).
  EXPECT_EQ(t.processor->getLatencySamples(), 16u);
  EXPECT_EQ(t.handler.calls(), std::vector<std::string>{"restart 8"});
}

TEST(Vst3Wrapper, SetProcessingResetsOnlyWhenTheLockIsFreeAndClearsTheTail) {
  Instance t;
  t.start();
  EXPECT_EQ(t.plugin().resets, 1);
  EXPECT_TRUE(t.plugin().reset_ftz_seen);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(t.processor->getTailSamples(), abi::kInfiniteTail);
  {
    std::lock_guard busy(t.inner().plugin_mutex());
    std::thread([&] { EXPECT_EQ(t.processor->setProcessing(true), abi::kResultOk); }).join();
  }
  EXPECT_EQ(t.plugin().resets, 1);
  EXPECT_EQ(t.processor->getTailSamples(), abi::kNoTail);
}

TEST(Vst3Wrapper, StateGoesThroughShortWritesAndComesBackFromAnOffset) {
  Instance a;
  a.params().gain.set_normalized_value(0.25f);
  a.params().level.set_normalized_value(0.75f);
  *a.params().seed = 99;
  host::MemoryStream out;
  out.max_write = 3;
  ASSERT_EQ(a.component->getState(&out), abi::kResultOk);
  EXPECT_EQ(out.refs, 1u);

  Instance b;
  ASSERT_EQ(b.setup(), abi::kResultOk);
  ASSERT_EQ(b.component->setActive(true), abi::kResultOk);
  const int initializes = b.plugin().initializes;
  host::MemoryStream in;
  // Sized once and copied into: g++ 12 at -O2 warns falsely on a vector
  // insert after a fixed-size start.
  in.bytes.resize(4 + out.bytes.size());
  std::memcpy(in.bytes.data(), "junk", 4);
  std::copy(out.bytes.begin(), out.bytes.end(), in.bytes.begin() + 4);
  in.pos = 4;
  ASSERT_EQ(b.component->setState(&in), abi::kResultOk);
  EXPECT_EQ(b.params().gain.unmodulated_normalized_value(), 0.25f);
  EXPECT_EQ(b.params().level.unmodulated_normalized_value(), 0.75f);
  EXPECT_EQ(b.params().seed->load(), 99u);
  // A known setup: re-initialised and reset on the main thread.
  EXPECT_EQ(b.plugin().initializes, initializes + 1);

  // Damaged, truncated or refused streams change nothing.
  host::MemoryStream damaged;
  damaged.bytes.assign(out.bytes.begin(), out.bytes.end() - 5);
  EXPECT_EQ(b.component->setState(&damaged), abi::kResultFalse);
  host::MemoryStream past_end;
  past_end.bytes = out.bytes;
  past_end.pos = static_cast<std::int64_t>(out.bytes.size()) + 10;
  EXPECT_EQ(b.component->setState(&past_end), abi::kResultFalse);
  EXPECT_EQ(b.component->setState(nullptr), abi::kInvalidArgument);
  EXPECT_EQ(b.component->getState(nullptr), abi::kInvalidArgument);
  EXPECT_EQ(b.params().gain.unmodulated_normalized_value(), 0.25f);
}

// --- Controller ---------------------------------------------------------------

TEST(Vst3Wrapper, ParameterListHasThePluginsThenTheHiddenMidiParameters) {
  Instance t;
  const abi::int32 n = 6;
  EXPECT_EQ(t.controller->getParameterCount(), n + 2080);
  abi::ParameterInfo info{};
  ASSERT_EQ(t.controller->getParameterInfo(0, info), abi::kResultOk);
  EXPECT_EQ(info.id, kBypass);
  EXPECT_EQ(info.flags, 0x10001);
  ASSERT_EQ(t.controller->getParameterInfo(2, info), abi::kResultOk);
  EXPECT_EQ(info.id, kLevel);
  EXPECT_EQ(std::u16string(info.units), u" dB");
  EXPECT_EQ(info.unitId, 1);  // group "Out"
  ASSERT_EQ(t.controller->getParameterInfo(3, info), abi::kResultOk);
  EXPECT_EQ(info.stepCount, 9);
  ASSERT_EQ(t.controller->getParameterInfo(4, info), abi::kResultOk);  // an enumeration: no unit text
  EXPECT_EQ(info.units[0], 0);
  EXPECT_EQ(info.unitId, 0);
  ASSERT_EQ(t.controller->getParameterInfo(n + 2079, info), abi::kResultOk);
  EXPECT_EQ(info.id, 0x7FFFFFFFu);
  EXPECT_EQ(std::u16string(info.title), u"MIDI Ch. 16 Pitch Bend");
  EXPECT_EQ(t.controller->getParameterInfo(n + 2080, info), abi::kInvalidArgument);
  EXPECT_EQ(t.controller->getParameterInfo(-1, info), abi::kInvalidArgument);

  auto* units = face<abi::IUnitInfo>(t.w, abi::IUnitInfo_iid);
  ASSERT_EQ(units->getUnitCount(), 1);
  abi::UnitInfo unit{};
  ASSERT_EQ(units->getUnitInfo(0, unit), abi::kResultOk);
  EXPECT_EQ(unit.id, 1);
  EXPECT_EQ(unit.parentUnitId, 0);
  EXPECT_EQ(std::u16string(unit.name), u"Out");
  EXPECT_EQ(unit.programListId, -1);
  EXPECT_EQ(units->getUnitInfo(1, unit), abi::kInvalidArgument);
  EXPECT_EQ(units->getUnitInfo(-1, unit), abi::kInvalidArgument);
}

TEST(Vst3Wrapper, ValuesAndTextsRoundTripAndUnknownIdsAreRefused) {
  Instance t;
  const std::uint32_t hidden = vst3::kMidiCcStart + 5;
  // A hidden MIDI parameter answers its default: 0, a pitch bend its centre.
  EXPECT_EQ(t.controller->getParamNormalized(hidden), 0.0);
  EXPECT_EQ(t.controller->getParamNormalized(vst3::kMidiCcStart + 130 + 129), 0.5);
  abi::String128 text{};
  EXPECT_EQ(t.controller->getParamStringByValue(hidden, 0.5, text), abi::kInvalidArgument);
  EXPECT_EQ(t.controller->setParamNormalized(hidden, 0.5), abi::kInvalidArgument);
  EXPECT_EQ(t.controller->normalizedParamToPlain(hidden, 0.3), 0.3);

  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.75), abi::kResultOk);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.75f);
  EXPECT_EQ(t.controller->setParamNormalized(kGain, NAN), abi::kInvalidArgument);
  ASSERT_EQ(t.controller->getParamStringByValue(kLevel, 0.25, text), abi::kResultOk);
  abi::ParamValue back = -1.0;
  ASSERT_EQ(t.controller->getParamValueByString(kLevel, text, back), abi::kResultOk);
  EXPECT_DOUBLE_EQ(back, 0.25);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->normalizedParamToPlain(kLevel, 0.25)), 6.0f);

  char16_t junk[] = u"not a level";
  back = -1.0;
  EXPECT_EQ(t.controller->getParamValueByString(kLevel, junk, back), abi::kResultFalse);
  EXPECT_EQ(back, -1.0);
  char16_t lone[] = {u'1', 0xD800, 0};
  EXPECT_EQ(t.controller->getParamValueByString(kLevel, lone, back), abi::kInvalidArgument);

  // While processing the controller answers a value at once, and the
  // parameter keeps its own until a process call gives one; unknown ids are
  // refused as before.
  t.start();
  EXPECT_EQ(t.controller->setParamNormalized(kGain, 0.1), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.75f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.1f);
  EXPECT_EQ(t.controller->setParamNormalized(hidden, 0.5), abi::kInvalidArgument);
  EXPECT_EQ(t.controller->setParamNormalized(kGain, NAN), abi::kInvalidArgument);
}

// The saved unmodulated values of `t` by text id.
std::map<std::string, hostwire::state::ParamValue> saved_params(Instance& t) {
  host::MemoryStream out;
  if (t.component->getState(&out) != abi::kResultOk) return {};
  const auto state = hostwire::state::deserialize_json(std::string_view(
      reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size()));
  return state ? state->params : std::map<std::string, hostwire::state::ParamValue>{};
}

TEST(Vst3Wrapper, AValueTheControllerTakesWhileProcessingStandsUntilTheProcessCallGivesOne) {
  // Every kind of parameter, set through the controller while the host
  // processes, is answered as given and saved as an idle instance saves it.
  // It reaches the sound only through the process call, as the host delivers
  // it: a block that gives a parameter a value replaces that parameter's
  // controller value, and the others still stand (answered as given, where
  // the idle instance puts a stepped value on its step: "voices", and
  // "bypass" set between its steps).
  const std::pair<const char*, double> values[] = {{"bypass", 0.7}, {"gain", 0.1},  {"level", 0.3},
                                                   {"voices", 0.6}, {"wave", 0.0}, {"slot", 1.0}};
  Instance idle, t;
  t.start();
  for (const auto& [id, v] : values) {
    const std::uint32_t host_id = param_id_hash(id);
    ASSERT_EQ(idle.controller->setParamNormalized(host_id, v), abi::kResultOk) << id;
    ASSERT_EQ(t.controller->setParamNormalized(host_id, v), abi::kResultOk) << id;
    EXPECT_EQ(t.controller->getParamNormalized(host_id), static_cast<double>(static_cast<float>(v))) << id;
  }
  const auto expected = saved_params(idle);
  ASSERT_EQ(expected.size(), std::size(values));
  EXPECT_EQ(saved_params(t), expected);
  EXPECT_EQ(std::get<std::string>(expected.at("wave")), "sine");

  host::ParamChanges later;
  later.add(kGain).points = {{10, 0.4}};
  t.plugin().recording = true;
  ASSERT_EQ(t.run(t.data(64, &later)), abi::kResultOk);
  ASSERT_EQ(t.plugin().record.size(), 2u);
  EXPECT_FLOAT_EQ(t.plugin().record[0].gain, 0.5f) << "the controller's value is not played";
  EXPECT_FLOAT_EQ(t.plugin().record[1].gain, 0.4f);
  EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(0.4f));
  auto saved = saved_params(t);
  EXPECT_EQ(std::get<float>(saved.at("gain")), 0.4f);
  for (const auto& [id, v] : values) {
    const std::uint32_t host_id = param_id_hash(id);
    if (host_id == kGain) continue;
    EXPECT_EQ(t.controller->getParamNormalized(host_id), static_cast<double>(static_cast<float>(v))) << id;
    EXPECT_EQ(saved.at(id), expected.at(id)) << id;
  }
  EXPECT_FALSE(t.params().bypass.value());
  EXPECT_EQ(t.params().voices.value(), 4);

  // A value set while a block runs is newer than that block's own.
  t.plugin().during_process = [&] { t.controller->setParamNormalized(kGain, 0.2); };
  host::ParamChanges during;
  during.add(kGain).points = {{0, 0.6}};
  ASSERT_EQ(t.run(t.data(64, &during)), abi::kResultOk);
  t.plugin().during_process = nullptr;
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.6f);
  EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(0.2f));
  EXPECT_EQ(std::get<float>(saved_params(t).at("gain")), 0.2f);
  host::ParamChanges after;
  after.add(kGain).points = {{0, 0.65}};
  ASSERT_EQ(t.run(t.data(64, &after)), abi::kResultOk);
  EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(0.65f));

  // A state loaded after a controller value replaces it.
  host::MemoryStream saved_state;
  ASSERT_EQ(t.component->getState(&saved_state), abi::kResultOk);
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.9), abi::kResultOk);
  host::MemoryStream load;
  load.bytes = saved_state.bytes;
  ASSERT_EQ(t.component->setState(&load), abi::kResultOk);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.65f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.65f);

  // Once processing stops, the values standing on the controller are set on
  // their parameters; then a value is set at once.
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.2), abi::kResultOk);
  ASSERT_EQ(t.controller->setParamNormalized(kBypass, 0.7), abi::kResultOk);
  ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.2f);
  EXPECT_TRUE(t.params().bypass.value());
  EXPECT_EQ(t.controller->getParamNormalized(kBypass), 1.0);
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.7), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.7f);
}

TEST(Vst3Wrapper, AValueSetWhileAnotherThreadProcessesIsInTheStateSavedAtOnce) {
  // As a host does it: its main thread sets a value through the controller,
  // saves at once, and hands the same value to its audio thread, which keeps
  // processing meanwhile (the queued value is applied at any point of the
  // save). The next value is set once the audio thread has passed this one
  // on: a host's older value still on its way is a change of its own, applied
  // in order.
  Instance t;
  t.start();
  std::atomic<bool> stop{false};
  std::atomic<double> latest{-1.0}, delivered{-1.0};
  std::thread audio([&] {
    while (!stop.load()) {
      host::ParamChanges changes;
      const double v = latest.load();
      if (v != delivered.load()) changes.add(kGain).points = {{0, v}};
      abi::ProcessData d = t.data(32, &changes);
      EXPECT_EQ(t.processor->process(d), abi::kResultOk);
      delivered.store(v);
    }
  });
  int lost = 0;
  constexpr int kSaves = 400;
  for (int i = 0; i < kSaves; ++i) {
    const double v = (i % 100 + 1) / 128.0;  // exact in float, each differs from the last
    ASSERT_EQ(t.controller->setParamNormalized(kGain, v), abi::kResultOk);
    const auto saved = saved_params(t);
    latest.store(v);
    const auto found = saved.find("gain");
    if (found == saved.end() || std::get<float>(found->second) != static_cast<float>(v)) ++lost;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (delivered.load() != v && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  stop.store(true);
  audio.join();
  EXPECT_EQ(lost, 0) << "of " << kSaves << " saves";
}

TEST(Vst3Wrapper, ValuesEchoedToTheControllerWhileProcessingNeverMoveTheSoundBack) {
  // A learned controller (CC 7 moves the gain) swept upward through the
  // process call, two steps a block. As hosts do, a second thread passes each
  // value the plug-in reports on to the controller one to three blocks late,
  // and saves after each: the gain the plug-in sees never falls and ends at
  // the controller's last value. A save may hold the value just passed back,
  // but one taken after a block that started after it holds that block's
  // value or a newer one.
  Instance t;
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.0), abi::kResultOk);  // the sweep starts above
  t.start();
  t.plugin().recording = true;
  constexpr int kBlocks = 240;
  const auto block_value = [](int b) { return (2 * b + 2) / 512.0; };  // the last value of block b
  struct Report {
    int block;
    double value;
  };
  std::mutex mutex;
  std::vector<Report> reports;  // guarded by `mutex`
  std::atomic<int> blocks_started{0}, blocks_done{0}, echoed_through{-1};
  std::atomic<int> older_saves{0}, checked_saves{0};
  std::thread echo([&] {
    int set_before = -1;  // the blocks started before the last echo was set
    for (std::size_t next = 0;; ++next) {
      Report r{};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (bool have = false; !have;) {
        {
          std::lock_guard lock(mutex);
          if (next < reports.size()) {
            r = reports[next];
            have = true;
          }
        }
        if (!have && (blocks_done.load() >= kBlocks || std::chrono::steady_clock::now() > deadline)) return;
        if (!have) std::this_thread::yield();
      }
      const int late = 1 + r.block % 3;
      while (blocks_done.load() < std::min(r.block + 1 + late, kBlocks) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      // Where the blocks may go on (they wait for the echoes four blocks
      // behind), one started after the last echo is waited for, so that a
      // slow echo thread still checks the save.
      if (set_before >= 0 && set_before < kBlocks && echoed_through.load() >= set_before - 4)
        while (blocks_done.load() <= set_before && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
      // A block that started after the last echo has given the gain a newer value.
      const int done = blocks_done.load();
      if (set_before >= 0 && done - 1 >= set_before) {
        const auto saved = saved_params(t);
        ++checked_saves;
        const auto gain = saved.find("gain");
        if (gain == saved.end() || std::get<float>(gain->second) < static_cast<float>(block_value(done - 1)))
          ++older_saves;
      }
      const int started_before_set = blocks_started.load();
      EXPECT_EQ(t.controller->setParamNormalized(kGain, r.value), abi::kResultOk);
      set_before = blocks_started.load();
      const float saved_at_once = std::get<float>(saved_params(t).at("gain"));
      // A block that started between the set and the save may have given the
      // gain its own value, a newer one.
      if (blocks_started.load() == started_before_set) {
        EXPECT_EQ(saved_at_once, static_cast<float>(r.value)) << "saved at once";
      } else {
        EXPECT_GE(saved_at_once, static_cast<float>(r.value)) << "saved at once, a block started meanwhile";
      }
      echoed_through.store(r.block);
    }
  });
  for (int b = 0; b < kBlocks; ++b) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoed_through.load() < b - 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    host::ParamChanges changes, out;
    changes.add(vst3::kMidiCcStart + 7).points = {{b % 16, (2 * b + 1) / 512.0}, {16 + b % 32, block_value(b)}};
    blocks_started.store(b + 1);
    ASSERT_EQ(t.run(t.data(64, &changes, nullptr, &out)), abi::kResultOk);
    {
      std::lock_guard lock(mutex);
      for (const auto* queue : out.queues)
        for (const auto& point : queue->points) reports.push_back({b, point.value});
    }
    blocks_done.store(b + 1);
  }
  echo.join();
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);

  const auto& record = t.plugin().record;
  ASSERT_GE(record.size(), static_cast<std::size_t>(kBlocks));
  int falls = 0;
  for (std::size_t i = 1; i < record.size(); ++i)
    if (record[i].gain < record[i - 1].gain) ++falls;
  const float last = static_cast<float>(block_value(kBlocks - 1));
  EXPECT_EQ(falls, 0) << "of " << record.size() << " calls";
  EXPECT_EQ(record.back().gain, last);
  EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(last));
  EXPECT_EQ(std::get<float>(saved_params(t).at("gain")), last);
  EXPECT_GE(checked_saves.load(), kBlocks / 2);
  EXPECT_EQ(older_saves.load(), 0) << "of " << checked_saves.load() << " saves after a newer block";
}

TEST(Vst3Wrapper, ValuesEchoedUpToASecondLateNeverMoveTheSoundBack) {
  // Every block gives the gain a new, higher value, at a point inside the
  // block: as automation, or through a learned controller (CC 7) whose
  // change the plug-in reports. Before each block the host passes the value
  // played or reported `late` blocks earlier on to the controller, up to a
  // second late at blocks of 32 to 1024 samples. The gain the plug-in sees
  // never falls, and after each block the controller answers and a save
  // holds that block's value.
  struct Case {
    abi::int32 block;
    int late;
  };
  const Case cases[] = {{64, 1}, {64, 40}, {64, 400}, {64, 750}, {32, 1500}, {1024, 47}};
  for (const Case& c : cases)
    for (const bool learned : {false, true}) {
      const std::string what = std::to_string(c.late) + " blocks of " + std::to_string(c.block) + " late" +
                               (learned ? ", learned controller" : ", automation");
      Instance t;
      ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.0), abi::kResultOk);
      t.start(c.block);
      t.plugin().recording = true;
      const int blocks = c.late + 40;
      const auto value = [&](int b) { return (b + 1) / static_cast<double>(blocks + 1); };
      std::vector<double> played;  // as reported (the plug-in's own) or as sent
      int wrong = 0;
      for (int b = 0; b < blocks; ++b) {
        if (b >= c.late) {
          ASSERT_EQ(t.controller->setParamNormalized(kGain, played[b - c.late]), abi::kResultOk);
        }
        host::ParamChanges changes, out;
        const abi::int32 at = 1 + b % (c.block - 1);
        changes.add(learned ? vst3::kMidiCcStart + 7 : kGain).points = {{at, value(b)}};
        ASSERT_EQ(t.run(t.data(c.block, &changes, nullptr, &out)), abi::kResultOk);
        if (learned) {
          ASSERT_EQ(out.queues.size(), 1u) << what;
          played.push_back(out.queues[0]->points.back().value);
        } else {
          played.push_back(value(b));
        }
        const auto expected = static_cast<float>(value(b));
        if (t.controller->getParamNormalized(kGain) != static_cast<double>(expected) ||
            std::get<float>(saved_params(t).at("gain")) != expected)
          ++wrong;
      }
      int falls = 0;
      const auto& record = t.plugin().record;
      for (std::size_t i = 1; i < record.size(); ++i)
        if (record[i].gain < record[i - 1].gain) ++falls;
      EXPECT_EQ(falls, 0) << what;
      EXPECT_EQ(wrong, 0) << what << ": blocks after which the answer or the save was not the block's value";
      EXPECT_EQ(t.params().gain.unmodulated_normalized_value(), static_cast<float>(value(blocks - 1))) << what;
    }
}

TEST(Vst3Wrapper, AValueSetAgainAfterItWasPlayedIsKept) {
  // Automation plays the gain at 0.3 for one block, then at 0.7; the user
  // then sets 0.3 again (or 0.55, never played) through the host's control.
  // A host that sets it on the controller only, and one that also sends it
  // through the next process call: the controller answers it and a save
  // holds it, at once and after the next block; the sound takes it as the
  // host delivers it.
  for (const bool delivers : {false, true})
    for (const double value : {0.3, 0.55}) {
      const std::string what = std::to_string(value) + (delivers ? ", delivered" : ", on the controller only");
      Instance t;
      t.start();
      t.plugin().recording = true;
      for (const double played : {0.3, 0.7}) {
        host::ParamChanges automation;
        automation.add(kGain).points = {{0, played}};
        ASSERT_EQ(t.run(t.data(64, &automation)), abi::kResultOk);
      }
      ASSERT_EQ(t.controller->setParamNormalized(kGain, value), abi::kResultOk);
      const auto expected = static_cast<float>(value);
      EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(expected)) << what;
      EXPECT_EQ(std::get<float>(saved_params(t).at("gain")), expected) << what;
      host::ParamChanges next;
      if (delivers) next.add(kGain).points = {{0, value}};
      ASSERT_EQ(t.run(t.data(64, &next)), abi::kResultOk);
      EXPECT_EQ(t.controller->getParamNormalized(kGain), static_cast<double>(expected)) << what << ", next block";
      EXPECT_EQ(std::get<float>(saved_params(t).at("gain")), expected) << what << ", next block";
      EXPECT_EQ(t.plugin().record.back().gain, delivers ? expected : 0.7f) << what;
    }
}

// The note events a process call of `samples` with `changes` delivered to
// the plug-in (recording while it runs), in order.
std::vector<hostwire::midi::NoteEvent> delivered(Instance& t, host::ParamChanges& changes, abi::int32 samples = 64) {
  t.plugin().recording = true;
  t.plugin().record.clear();
  EXPECT_EQ(t.run(t.data(samples, &changes)), abi::kResultOk);
  std::vector<hostwire::midi::NoteEvent> out;
  for (const auto& r : t.plugin().record) out.insert(out.end(), r.events.begin(), r.events.end());
  return out;
}

const std::uint32_t kCc7 = vst3::kMidiCcStart + 7;  // the mock's CC 7 sets the gain
const std::uint32_t kCc121 = vst3::kMidiCcStart + 121;
const std::uint32_t kCc123 = vst3::kMidiCcStart + 123;
const std::uint32_t kBend = vst3::kMidiCcStart + 129;

TEST(Vst3Wrapper, EveryControllerValueATrackPlaysIsDelivered) {
  // Every value a process call gives a hidden MIDI parameter is a controller
  // a track or a player plays: it reaches the plug-in as an event every time,
  // a first value equal to the controller's default and repeats included.
  // The mock's CC 7 moves the gain as a learned controller moves its
  // parameter.
  const auto cc7_values = [](const std::vector<hostwire::midi::NoteEvent>& events) {
    std::vector<float> out;
    for (const auto& e : events)
      if (const auto* cc = e.get_if<hostwire::midi::ControlChange>(); cc && cc->cc == 7) out.push_back(cc->value);
    return out;
  };

  // The first CC 7 = 0 (where the controller stands by default) in a new
  // instance: at offset 0 of the first block after processing starts, or
  // later in a later block; and after a saved state was loaded and every
  // parameter read, as a host loading a project does.
  for (const int where : {0, 1, 2}) {
    SCOPED_TRACE(where == 0 ? "first block, offset 0" : where == 1 ? "a later block, offset 100" : "after a load");
    Instance t;
    ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.9), abi::kResultOk);
    host::MemoryStream saved;
    ASSERT_EQ(t.component->getState(&saved), abi::kResultOk);
    t.start();
    if (where == 2) {
      host::MemoryStream load;
      load.bytes = saved.bytes;
      ASSERT_EQ(t.component->setState(&load), abi::kResultOk);
      for (abi::int32 i = 0; i < t.controller->getParameterCount(); ++i) {
        abi::ParameterInfo info{};
        ASSERT_EQ(t.controller->getParameterInfo(i, info), abi::kResultOk);
        (void)t.controller->getParamNormalized(info.id);
      }
    }
    if (where != 0) {
      host::ParamChanges none;
      for (int b = 0; b < 3; ++b) EXPECT_TRUE(delivered(t, none).empty());
    }
    host::ParamChanges first;
    first.add(kCc7).points = {{where == 1 ? 100 : 0, 0.0}};
    EXPECT_EQ(cc7_values(delivered(t, first, 256)), std::vector<float>{0.0f});
    EXPECT_EQ(t.params().gain.unmodulated_normalized_value(), 0.0f);
    EXPECT_EQ(t.controller->getParamNormalized(kCc7), 0.0);
  }

  // A value equal to the last one delivered, once the parameter it moves
  // was set another way: by automation, or on the controller with processing
  // stopped (and then at offset 0 of the first block after processing starts
  // again); repeats within one block.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "set with processing stopped" : "set by automation");
    Instance t;
    t.start();
    host::ParamChanges played;
    played.add(kCc7).points = {{5, 0.25}};
    EXPECT_EQ(cc7_values(delivered(t, played)), std::vector<float>{0.25f});
    EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.25f);
    host::ParamChanges set;
    if (stopped) {
      ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
      ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.9), abi::kResultOk);
      ASSERT_EQ(t.processor->setProcessing(true), abi::kResultOk);
    } else {
      set.add(kGain).points = {{0, 0.9}};
      EXPECT_TRUE(delivered(t, set).empty());
    }
    EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.9f);
    host::ParamChanges again;
    again.add(kCc7).points = {{stopped ? 0 : 20, 0.25}};
    EXPECT_EQ(cc7_values(delivered(t, again)), std::vector<float>{0.25f});
    EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.25f);
    host::ParamChanges repeats;
    repeats.add(kCc7).points = {{5, 0.25}, {20, 0.5}, {30, 0.5}};
    EXPECT_EQ(cc7_values(delivered(t, repeats)), (std::vector<float>{0.25f, 0.5f, 0.5f}));
    EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.5f);
  }

  // A bend played again after the controllers were reset, and commands, each
  // time they come.
  {
    Instance t;
    t.start();
    host::ParamChanges loop;
    loop.add(kBend).points = {{0, 0.75}, {20, 0.75}};
    loop.add(kCc121).points = {{10, 0.0}};
    for (int pass = 0; pass < 2; ++pass) {
      const auto events = delivered(t, loop);
      ASSERT_EQ(events.size(), 3u) << "pass " << pass;
      for (const std::size_t i : {0u, 2u}) {
        const auto* bend = events[i].get_if<hostwire::midi::PitchBend>();
        ASSERT_NE(bend, nullptr) << "pass " << pass;
        EXPECT_EQ(bend->value, 0.75f);
      }
      const auto* reset = events[1].get_if<hostwire::midi::ControlChange>();
      ASSERT_NE(reset, nullptr);
      EXPECT_EQ(reset->cc, 121);
    }
    host::ParamChanges off;
    off.add(kCc123).points = {{0, 0.0}};
    EXPECT_EQ(delivered(t, off).size(), 1u);
    EXPECT_EQ(delivered(t, off).size(), 1u);
    // The controller answers the last value the host gave, across a reset of
    // the controllers and of the plug-in: a host comparing its own copy of
    // what it sent finds nothing to pass back.
    ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
    ASSERT_EQ(t.processor->setProcessing(true), abi::kResultOk);
    EXPECT_EQ(t.controller->getParamNormalized(kBend), 0.75);
    EXPECT_EQ(t.controller->getParamNormalized(kCc121), 0.0);
  }

  // A flush delivers nothing; the controller answers what the host gave it,
  // and the same value in a block that plays is delivered.
  {
    Instance t;
    t.start();
    host::ParamChanges flushed;
    flushed.add(kCc7).points = {{0, 0.8}};
    EXPECT_TRUE(delivered(t, flushed, 0).empty());
    EXPECT_EQ(t.controller->getParamNormalized(kCc7), static_cast<double>(0.8f));
    EXPECT_EQ(cc7_values(delivered(t, flushed)), std::vector<float>{0.8f});
    EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.8f);
  }
}

// A project loaded as Ardour 7.3 loads a VST3 instance (traced on its calls):
// processing set up and started, the project's state set, every parameter
// read from the controller (the hidden MIDI ones included), processing
// stopped and started again, and the first block carrying every value read
// at offset 0, `played` added to it. The events the plug-in received.
std::vector<hostwire::midi::NoteEvent> load_as_ardour(Instance& t, const std::vector<std::uint8_t>& project,
                                                      const std::vector<std::pair<std::uint32_t, double>>& played = {}) {
  EXPECT_EQ(t.setup(48000.0, 1024), abi::kResultOk);
  EXPECT_EQ(t.component->setActive(true), abi::kResultOk);
  EXPECT_EQ(t.processor->setProcessing(true), abi::kResultOk);
  host::MemoryStream load;
  load.bytes = project;
  EXPECT_EQ(t.component->setState(&load), abi::kResultOk);
  host::ParamChanges first;
  for (abi::int32 i = 0; i < t.controller->getParameterCount(); ++i) {
    abi::ParameterInfo info{};
    EXPECT_EQ(t.controller->getParameterInfo(i, info), abi::kResultOk);
    first.add(info.id).points = {{0, t.controller->getParamNormalized(info.id)}};
  }
  EXPECT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  EXPECT_EQ(t.component->setActive(false), abi::kResultOk);
  EXPECT_EQ(t.component->setActive(true), abi::kResultOk);
  EXPECT_EQ(t.processor->setProcessing(true), abi::kResultOk);
  for (const auto& [id, value] : played) first.add(id).points.push_back({100, value});
  return delivered(t, first, 1024);
}

TEST(Vst3Wrapper, TheControllersAnswersPassedBackAfterALoadMoveNothing) {
  // The traced load, twice into one instance: the values the host read and
  // passes back at the start of the first block move nothing, whatever the
  // hidden controllers answered (their defaults, then where the player left
  // them); a player's value later in that block is delivered, also when it
  // equals the controller's answer.
  Instance source;
  ASSERT_EQ(source.controller->setParamNormalized(kGain, 0.9), abi::kResultOk);
  host::MemoryStream saved;
  ASSERT_EQ(source.component->getState(&saved), abi::kResultOk);

  Instance t;
  EXPECT_TRUE(load_as_ardour(t, saved.bytes).empty());
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.9f);
  host::ParamChanges played;
  played.add(kCc7).points = {{10, 0.25}};
  played.add(kBend).points = {{10, 0.75}};
  EXPECT_EQ(delivered(t, played, 1024).size(), 2u);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.25f);

  EXPECT_TRUE(load_as_ardour(t, saved.bytes).empty()) << "the second load";
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.9f);
  const auto events = load_as_ardour(t, saved.bytes, {{kCc7, 0.25}});
  ASSERT_EQ(events.size(), 1u) << "the third load, the player's CC 7 = 0.25 at offset 100";
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.25f);

  // Values the controller answered before an earlier block, sent at offset 0
  // of the first block after processing starts again, are a player's: a
  // host that re-activates the plug-in while a track plays.
  ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.9), abi::kResultOk);
  ASSERT_EQ(t.processor->setProcessing(true), abi::kResultOk);
  host::ParamChanges again;
  again.add(kCc7).points = {{0, 0.25}};
  EXPECT_EQ(delivered(t, again).size(), 1u);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.25f);
}

TEST(Vst3Wrapper, MidiMappingAndNoteExpressionTables) {
  Instance t;
  auto* mapping = face<abi::IMidiMapping>(t.w, abi::IMidiMapping_iid);
  abi::ParamID id = 0;
  ASSERT_EQ(mapping->getMidiControllerAssignment(0, 2, 7, id), abi::kResultOk);
  EXPECT_EQ(id, vst3::kMidiCcStart + 267);
  EXPECT_EQ(mapping->getMidiControllerAssignment(1, 0, 7, id), abi::kResultFalse);
  EXPECT_EQ(mapping->getMidiControllerAssignment(0, 16, 7, id), abi::kResultFalse);
  EXPECT_EQ(mapping->getMidiControllerAssignment(0, 0, 130, id), abi::kResultFalse);

  auto* notes = face<abi::INoteExpressionController>(t.w, abi::INoteExpressionController_iid);
  EXPECT_EQ(notes->getNoteExpressionCount(0, 3), 6);
  EXPECT_EQ(notes->getNoteExpressionCount(1, 0), 0);
  abi::NoteExpressionTypeInfo info{};
  ASSERT_EQ(notes->getNoteExpressionInfo(0, 9, 2, info), abi::kResultOk);
  EXPECT_EQ(info.typeId, abi::kTuningTypeID);
  EXPECT_EQ(std::u16string(info.title), u"Tuning");
  EXPECT_EQ(std::u16string(info.units), u"semitones");
  EXPECT_EQ(info.valueDesc.defaultValue, 0.5);
  EXPECT_EQ(info.associatedParameterId, 0xFFFFFFFFu);
  EXPECT_EQ(info.flags, abi::kIsAbsolute);
  EXPECT_EQ(notes->getNoteExpressionInfo(0, 0, 6, info), abi::kInvalidArgument);
  EXPECT_EQ(notes->getNoteExpressionInfo(0, 0, -1, info), abi::kInvalidArgument);
}

// --- Process --------------------------------------------------------------------

TEST(Vst3Wrapper, AnUninitialisedPluginIsNeverCalledButValuesApply) {
  Instance t;
  host::ParamChanges changes;
  changes.add(kGain).points.push_back({0, 0.2});
  // Before any setup, after a setup without activation, and after deactivation.
  ASSERT_EQ(t.run(t.data(64, &changes)), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.2f);
  ASSERT_EQ(t.setup(), abi::kResultOk);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  ASSERT_EQ(t.component->setActive(true), abi::kResultOk);
  ASSERT_EQ(t.component->setActive(false), abi::kResultOk);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(t.plugin().blocks, 0);
  EXPECT_EQ(t.out_l[0], 0.0f);  // silence
  EXPECT_EQ(t.out_r[63], 0.0f);

  abi::ProcessData negative = t.data(-1);
  EXPECT_EQ(t.processor->process(negative), abi::kInvalidArgument);
  // A C host may pass null where the table takes a reference: process is slot 9.
  using ProcessFn = abi::tresult (*)(abi::IAudioProcessor*, abi::ProcessData*);
  const ProcessFn process = (*reinterpret_cast<ProcessFn* const*>(t.processor))[9];
  EXPECT_EQ(process(t.processor, nullptr), abi::kInvalidArgument);
}

TEST(Vst3Wrapper, EachProcessCallSaysItsOwnRenderMode) {
  using hostwire::audio_setup::RenderMode;
  Instance t;
  t.start();  // set up as real time
  struct Case {
    abi::int32 process_mode;
    RenderMode seen;
  };
  // A value the format does not define keeps the mode of the setup.
  for (const Case c : {Case{abi::kOffline, RenderMode::Offline}, Case{abi::kRealtime, RenderMode::Realtime},
                       Case{abi::kPrefetch, RenderMode::Buffered}, Case{abi::kOffline, RenderMode::Offline},
                       Case{7, RenderMode::Realtime}, Case{-1, RenderMode::Realtime}}) {
    abi::ProcessData d = t.data(64);
    d.processMode = c.process_mode;
    ASSERT_EQ(t.run(d), abi::kResultOk);
    EXPECT_EQ(t.plugin().last_mode, c.seen) << c.process_mode;
  }
  // Set up offline, a call may still be real time.
  ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  ASSERT_EQ(t.component->setActive(false), abi::kResultOk);
  ASSERT_EQ(t.setup(48000.0, 512, abi::kOffline), abi::kResultOk);
  ASSERT_EQ(t.component->setActive(true), abi::kResultOk);
  abi::ProcessData d = t.data(64);
  d.processMode = 9;
  ASSERT_EQ(t.run(d), abi::kResultOk);
  EXPECT_EQ(t.plugin().last_mode, RenderMode::Offline);
  d.processMode = abi::kRealtime;
  ASSERT_EQ(t.run(d), abi::kResultOk);
  EXPECT_EQ(t.plugin().last_mode, RenderMode::Realtime);
}

TEST(Vst3Wrapper, AProcessCallOverlappingAnotherIsRefusedWithSilence) {
  Instance t;
  t.start();
  abi::tresult inner_result = abi::kResultOk;
  std::vector<float> l(64, 9.0f), r(64, 9.0f);
  float* outs[2]{l.data(), r.data()};
  abi::AudioBusBuffers bus{};
  bus.numChannels = 2;
  bus.channelBuffers32 = outs;
  int ran = 0;
  t.plugin().during_process = [&] {
    if (ran++ > 0) return;
    abi::ProcessData d = t.data(64);
    d.outputs = &bus;
    std::thread other([&] { inner_result = t.processor->process(d); });
    other.join();
  };
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(inner_result, abi::kResultFalse);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float s) { return s == 0.0f; }));
  EXPECT_TRUE(t.inner().refusals().seen(hostwire::wrapper::Refusal::Overlap));
  t.plugin().during_process = nullptr;
  EXPECT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(t.plugin().blocks, 2);
}

TEST(Vst3Wrapper, AHostMistakeOnTheAudioThreadIsLoggedByAnotherThread) {
  // A process call overlapping another one, made on a second audio thread:
  // refused without allocating (a log line would); its line comes from
  // another thread, at the latest by the host's next main-thread call, once.
  Instance t;
  t.start();
  std::vector<float> l(64, 0.0f), r(64, 0.0f);
  float* outs[2]{l.data(), r.data()};
  abi::AudioBusBuffers bus{};
  bus.numChannels = 2;
  bus.channelBuffers32 = outs;
  abi::ProcessData overlapping = t.data(64);
  overlapping.outputs = &bus;
  const std::string line = "process called while another process call runs; refused with silence";
  testing::internal::CaptureStderr();
  std::size_t allocations = 99;
  int ran = 0;
  t.plugin().during_process = [&] {
    if (ran++ > 0) return;
    std::thread([&] {
      zt41_test::AllocProbe probe;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(t.processor->process(overlapping), abi::kResultFalse);
      allocations = probe.count();
    }).join();
  };
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  t.plugin().during_process = nullptr;
  host::MemoryStream saved;
  ASSERT_EQ(t.component->getState(&saved), abi::kResultOk);  // a main-thread call
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(allocations, 0u);
  std::size_t n = 0;
  for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << said;
  EXPECT_FALSE(t.inner().refusals().pending());
}

TEST(Vst3Wrapper, SavedStateChangesReachAHandlerThatOffersSetDirty) {
  for (const bool offered : {true, false}) {
    Instance t;
    t.handler.offer_second = offered;
    const abi::uint32 refs = t.handler.refs;
    t.start();
    t.plugin().mark_dirty_in_process = true;
    std::thread audio([&] { t.run(t.data(32)); });
    audio.join();
    const auto dirty = [&] {
      const auto calls = t.handler.calls();
      return std::count(calls.begin(), calls.end(), "dirty 1");
    };
    if (offered) {
      EXPECT_TRUE(eventually([&] { return dirty() == 1; }));
    }
    // From the main thread it is told at once.
    t.run(t.data(32));
    EXPECT_EQ(dirty(), offered ? 2 : 0);
    // Every reference taken is released (the worker's just after its call).
    EXPECT_TRUE(eventually([&] { return t.handler.refs == refs; }));
  }
}

TEST(Vst3Wrapper, ParameterChangesSplitTheBlockInHostOrder) {
  Instance t;
  t.start();
  t.plugin().recording = true;
  host::ParamChanges changes;
  auto& gain = changes.add(kGain);
  gain.points = {{0, 0.1}, {100, 0.2}, {300, 0.4}};
  changes.add(kLevel).points = {{100, 0.75}};
  host::EventList events;
  events.events.push_back(host::EventList::note_on(100, 60, 7));
  ASSERT_EQ(t.run(t.data(512, &changes, &events)), abi::kResultOk);
  const auto& record = t.plugin().record;
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0].samples, 100u);
  EXPECT_EQ(record[1].samples, 200u);
  EXPECT_EQ(record[2].samples, 212u);
  EXPECT_FLOAT_EQ(record[0].gain, 0.1f);
  EXPECT_FLOAT_EQ(record[1].gain, 0.2f);
  EXPECT_FLOAT_EQ(record[2].gain, 0.4f);
  // The note at 100 is the first event of the sub-block starting there.
  ASSERT_EQ(record[1].events.size(), 1u);
  const auto* on = record[1].events[0].get_if<hostwire::midi::NoteOn>();
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->timing, 0u);
  EXPECT_EQ(on->voice_id, 7);
  EXPECT_FLOAT_EQ(t.params().level.unmodulated_normalized_value(), 0.75f);
  EXPECT_TRUE(t.plugin().ftz_seen);

  // With no changes at all, 0 samples: values apply, no call.
  t.plugin().record.clear();
  host::ParamChanges flush;
  flush.add(kGain).points = {{0, 0.6}};
  ASSERT_EQ(t.run(t.data(0, &flush)), abi::kResultOk);
  EXPECT_TRUE(t.plugin().record.empty());
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.6f);
}

TEST(Vst3Wrapper, HiddenParametersAndEventsBecomeNoteEvents) {
  Instance t;
  t.start();
  t.plugin().recording = true;
  host::ParamChanges changes;
  changes.add(vst3::kMidiCcStart + 130 + 74).points = {{10, 0.5}};
  changes.add(vst3::kMidiCcStart + 129).points = {{-5, 0.25}};  // offset -5: the last sample
  host::EventList events;
  events.events.push_back(host::EventList::note_on(0, 64, 3));
  events.events.push_back(host::EventList::expression(20, abi::kExpressionTypeID, 3, 0.75));
  events.events.push_back(host::EventList::expression(21, abi::kExpressionTypeID, 99, 0.75));  // unknown note
  abi::Event data{};
  data.type = abi::kDataEvent;
  data.data = abi::DataEvent{3, abi::kMidiSysEx, nullptr};  // no bytes: skipped
  events.events.push_back(data);
  ASSERT_EQ(t.run(t.data(64, &changes, &events)), abi::kResultOk);
  ASSERT_EQ(t.plugin().record.size(), 1u);
  const auto& ev = t.plugin().record[0].events;
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_NE(ev[0].get_if<hostwire::midi::NoteOn>(), nullptr);
  const auto* cc = ev[1].get_if<hostwire::midi::ControlChange>();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->channel, 1);
  EXPECT_EQ(cc->cc, 74);
  EXPECT_EQ(cc->value, 0.5f);
  const auto* expression = ev[2].get_if<hostwire::midi::NoteExpression>();
  ASSERT_NE(expression, nullptr);
  EXPECT_EQ(expression->note, 64);
  EXPECT_EQ(expression->timing, 20u);
  const auto* bend = ev[3].get_if<hostwire::midi::PitchBend>();
  ASSERT_NE(bend, nullptr);
  EXPECT_EQ(bend->channel, 0);
  EXPECT_EQ(bend->timing, 63u);
}

TEST(Vst3Wrapper, OwnChangesAreReportedOnlyToAnOutputList) {
  Instance t;
  t.start();
  host::ParamChanges changes;
  changes.add(vst3::kMidiCcStart + 7).points = {{5, 0.3}};  // CC 7: the mock sets the gain itself
  changes.add(kLevel).points = {{32, 0.5}};
  host::ParamChanges out;
  ASSERT_EQ(t.run(t.data(64, &changes, nullptr, &out)), abi::kResultOk);
  ASSERT_EQ(out.queues.size(), 1u);
  EXPECT_EQ(out.queues[0]->getParameterId(), kGain);
  ASSERT_EQ(out.queues[0]->points.size(), 1u);
  EXPECT_EQ(out.queues[0]->points[0].offset, 5);
  EXPECT_FLOAT_EQ(static_cast<float>(out.queues[0]->points[0].value), 0.3f);

  host::ParamChanges again;
  again.add(vst3::kMidiCcStart + 7).points = {{40, 0.7}};
  ASSERT_EQ(t.run(t.data(64, &again)), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.7f);
}

TEST(Vst3Wrapper, AnErrorEndsTheBlockAndAnEmptySliceSkipsThePlugin) {
  Instance t;
  t.start();
  t.plugin().error_on_block = 1;
  ASSERT_EQ(t.run(t.data(64)), abi::kResultFalse);
  EXPECT_EQ(t.processor->getTailSamples(), abi::kNoTail);
  t.plugin().error_on_block = 0;
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(t.processor->getTailSamples(), abi::kInfiniteTail);
  ASSERT_EQ(t.processor->setProcessing(true), abi::kResultOk);  // tail back to 0
  const int blocks = t.plugin().blocks;
  t.out_bus.numChannels = 1;  // the main bus's second channel is missing
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_EQ(t.plugin().blocks, blocks);
  EXPECT_EQ(t.processor->getTailSamples(), abi::kNoTail);
}

TEST(Vst3Wrapper, ProcessingAllocatesNothing) {
  Instance t;
  t.start();
  host::ParamChanges changes;
  changes.add(kGain).points = {{16, 0.4}};
  // CC 7: an own change of the gain, to a new value each call.
  host::ParamQueue& cc7 = changes.add(vst3::kMidiCcStart + 7);
  cc7.points = {{20, 0.3}};
  changes.add(param_id_hash("voices")).points = {{40, 0.5}};
  host::EventList events;
  events.events.push_back(host::EventList::note_on(0, 60, 1));
  events.events.push_back(host::EventList::expression(30, abi::kTuningTypeID, 1, 0.6));
  host::ParamChanges out;
  out.add(kGain).points.reserve(16);
  ASSERT_EQ(t.run(t.data(128, &changes, &events, &out)), abi::kResultOk);  // warm-up
  zt41_test::AllocProbe probe;
  for (int i = 0; i < 4; ++i) {
    cc7.points[0].value = 0.35 + 0.05 * i;
    EXPECT_EQ(t.run(t.data(128, &changes, &events, &out)), abi::kResultOk);
  }
  EXPECT_EQ(probe.count(), 0u);
  EXPECT_EQ(out.queues[0]->points.size(), 5u);  // one own change per call
}

TEST(Vst3Wrapper, TransportOfALaterSubBlock) {
  Instance t;
  abi::ProcessContext c{};
  c.state = abi::kPlaying | abi::kTempoValid | abi::kProjectTimeMusicValid | abi::kBarPositionValid |
            abi::kTimeSigValid | abi::kCycleActive | abi::kCycleValid;
  c.tempo = 120.0;
  c.projectTimeSamples = 1000;
  c.projectTimeMusic = 9.0;
  c.barPositionMusic = 8.0;
  c.timeSigNumerator = 4;
  c.timeSigDenominator = 4;
  c.cycleStartMusic = 4.0;
  c.cycleEndMusic = 12.0;
  const auto first = t.inner().make_transport(&c, 48000.0f, 0);
  EXPECT_TRUE(first.playing);
  EXPECT_EQ(*first.pos_samples, 1000);
  EXPECT_EQ(*first.host_bar_start_pos_beats, 8.0);
  EXPECT_EQ(*first.loop_range_beats, (std::pair{4.0, 12.0}));
  EXPECT_FALSE(first.pos_seconds.has_value());
  // 48000 samples at 120 bpm are two beats later: 11 beats, in the bar from 8.
  const auto later = t.inner().make_transport(&c, 48000.0f, 48000);
  EXPECT_EQ(*later.pos_samples, 49000);
  EXPECT_DOUBLE_EQ(*later.pos_beats, 11.0);
  EXPECT_DOUBLE_EQ(*later.host_bar_start_pos_beats, 8.0);
  EXPECT_FALSE(t.inner().make_transport(nullptr, 48000.0f, 0).tempo.has_value());
}

// --- Editor values and states -----------------------------------------------------

TEST(Vst3Wrapper, EditorValuesNeedAHandlerAndWaitWhileProcessing) {
  Instance t;
  auto* view = t.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  auto context = t.plugin().editor_log->context;
  ASSERT_TRUE(context);
  EXPECT_EQ(context->plugin_api(), hostwire::context::gui::HostApi::Vst3);

  t.controller->setComponentHandler(nullptr);
  context->raw_set_parameter_normalized(&t.params().gain, 0.9f);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.5f);

  t.controller->setComponentHandler(&t.handler);
  context->raw_begin_set_parameter(&t.params().gain);
  context->raw_set_parameter_normalized(&t.params().gain, 0.9f);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.9f);
  t.start();
  context->raw_set_parameter_normalized(&t.params().gain, 0.3f);
  context->raw_end_set_parameter(&t.params().gain);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.9f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.3f);
  ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.3f);
  // Or the next block applies it, before the host's changes of that block.
  ASSERT_EQ(t.processor->setProcessing(true), abi::kResultOk);
  context->raw_set_parameter_normalized(&t.params().gain, 0.6f);
  host::ParamChanges later;
  later.add(kGain).points = {{10, 0.7}};
  t.plugin().recording = true;
  ASSERT_EQ(t.run(t.data(64, &later)), abi::kResultOk);
  ASSERT_FALSE(t.plugin().record.empty());
  EXPECT_FLOAT_EQ(t.plugin().record[0].gain, 0.6f);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.7f);
  // An editor value is newer than one the host set on the controller before
  // it: it is answered, and the next block plays it.
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.2), abi::kResultOk);
  context->raw_set_parameter_normalized(&t.params().gain, 0.45f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.45f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.45f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.45f);
  const auto calls = t.handler.calls();
  const std::uint32_t g = kGain;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin " + std::to_string(g)), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "perform " + std::to_string(g) + " 0.300000"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "end " + std::to_string(g)), 1);
  context.reset();
  view->removed();
  view->release();
}

// The editor's values are the instance's as it makes them, on its own
// thread, with nothing of the component handler touched there; the host
// hears them later on its thread (performEdit only: the instance may have
// moved on since, and keeps where it is).
TEST(Vst3Wrapper, EditorValuesAreTheInstancesAtOnceAndTheHostHearsThemLater) {
  Instance t;
  auto* view = t.controller->createView("editor");
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  auto context = t.plugin().editor_log->context;
  ASSERT_TRUE(context);
  // The handler's edit calls (the host's own restarts aside).
  const auto edits = [&] {
    std::vector<std::string> out;
    for (const auto& c : t.handler.calls())
      if (!c.starts_with("restart")) out.push_back(c);
    return out;
  };
  std::thread([&] { context->apply_parameter_normalized(&t.params().gain, 0.8f); }).join();
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.8f);
  t.start();
  std::thread([&] { context->apply_parameter_normalized(&t.params().gain, 0.3f); }).join();
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.3f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.3f) << "the next block plays it";
  EXPECT_TRUE(edits().empty()) << "nothing of the handler on the editor's thread";
  // The host's and the editor's values meet: the one the host heard last
  // plays. A host change in a block made before the host heard the editor's
  // value plays until the host hears it; then the editor's value plays (the
  // host holds it), until a host change made after it.
  const auto gain = [&] { return t.params().gain.unmodulated_normalized_value(); };
  host::ParamChanges host_value;
  host_value.add(kGain).points = {{0, 0.6}};
  ASSERT_EQ(t.run(t.data(64, &host_value)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.6f);
  context->tell_parameter_normalized(&t.params().gain, 0.3f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.3f) << "the value the host heard last";
  ASSERT_EQ(t.run(t.data(64, &host_value)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.6f) << "a host change made after it";
  // The same through blocks of no samples (a host's flush of values).
  std::thread([&] { context->apply_parameter_normalized(&t.params().gain, 0.1f); }).join();
  host::ParamChanges host_flush;
  host_flush.add(kGain).points = {{0, 0.65}};
  ASSERT_EQ(t.run(t.data(0, &host_flush)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.65f);
  context->tell_parameter_normalized(&t.params().gain, 0.1f);
  ASSERT_EQ(t.run(t.data(0)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.1f);
  // A value the editor has made again since waits for its own performEdit.
  std::thread([&] { context->apply_parameter_normalized(&t.params().gain, 0.4f); }).join();
  ASSERT_EQ(t.run(t.data(64, &host_value)), abi::kResultOk);
  context->tell_parameter_normalized(&t.params().gain, 0.3f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.6f);
  context->tell_parameter_normalized(&t.params().gain, 0.4f);
  ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.4f);
  // Not processing, the host's value set on the controller likewise.
  ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
  std::thread([&] { context->apply_parameter_normalized(&t.params().gain, 0.2f); }).join();
  EXPECT_FLOAT_EQ(gain(), 0.2f);
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.7), abi::kResultOk);
  EXPECT_FLOAT_EQ(gain(), 0.7f);
  context->tell_parameter_normalized(&t.params().gain, 0.2f);
  EXPECT_FLOAT_EQ(gain(), 0.2f);
  EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.2f);
  const std::string perform = "perform " + std::to_string(kGain) + " ";
  EXPECT_EQ(edits(), (std::vector<std::string>{perform + "0.300000", perform + "0.100000", perform + "0.300000",
                                               perform + "0.400000", perform + "0.200000"}));
  context.reset();
  view->removed();
  view->release();
}

TEST(Vst3Wrapper, AnEditorStateWhileProcessingIsAppliedByTheAudioThread) {
  Instance t;
  auto* view = t.controller->createView("editor");
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  auto context = t.plugin().editor_log->context;
  t.start();
  auto state = context->get_state();
  state.params["gain"] = 0.125f;
  std::atomic<bool> done{false};
  std::thread editor([&] {
    context->set_state(state);
    done = true;
  });
  while (!done) {
    ASSERT_EQ(t.run(t.data(64)), abi::kResultOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  editor.join();
  EXPECT_FLOAT_EQ(t.params().gain.unmodulated_normalized_value(), 0.125f);
  // Re-initialisation and the host's notice come later, off the audio thread.
  EXPECT_TRUE(eventually([&] { return t.plugin().initializes == 2; }));
  EXPECT_TRUE(eventually([&] {
    const auto calls = t.handler.calls();
    return std::count(calls.begin(), calls.end(), "restart 4") == 1;
  }));
  context.reset();
  view->removed();
  view->release();
}

TEST(Vst3Wrapper, AStateLoadTellsTheOpenEditorAndTheHostsRunLoop) {
  Instance t;
  auto log = t.plugin().editor_log;
  auto* view = t.controller->createView("editor");
  host::HostFrame frame;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  ASSERT_EQ(t.setup(), abi::kResultOk);
  ASSERT_EQ(t.component->setActive(true), abi::kResultOk);
  host::MemoryStream saved;
  ASSERT_EQ(t.component->getState(&saved), abi::kResultOk);
  const int resets = t.plugin().resets;
  saved.pos = 0;
  ASSERT_EQ(t.component->setState(&saved), abi::kResultOk);
  EXPECT_EQ(t.plugin().resets, resets + 1);
  const auto calls = log->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "param_values_changed");
  // A size the state carries is the open editor's to ask for: the handshake
  // runs when it does.
  EXPECT_TRUE(log->context->request_resize());
  const auto asked = log->snapshot();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2], "resize_request");
  EXPECT_EQ(asked.back(), "resize_result");

  // A state chosen in the editor: the host hears of it on its GUI thread.
  auto context = log->context;
  auto state = context->get_state();
  std::thread([&] { context->set_state(state); }).join();
  EXPECT_TRUE(t.handler.calls().empty() || t.handler.calls().back() != "restart 4");
  ASSERT_TRUE(frame.pump(1000));
  EXPECT_EQ(t.handler.calls().back(), "restart 4");
  context.reset();
  view->removed();
  view->setFrame(nullptr);
  view->release();
}

// --- View --------------------------------------------------------------------------

TEST(Vst3View, NoEditorNoView) {
  auto* w = vst3::Wrapper<NoEditorPlugin>::make();
  void* obj = nullptr;
  ASSERT_EQ(w->query(iid_of(abi::IEditController_iid), &obj), abi::kResultOk);
  EXPECT_EQ(static_cast<abi::IEditController*>(obj)->createView("editor"), nullptr);
  w->release();
  w->release();
}

TEST(Vst3View, SizesKeysAndAttachment) {
  Instance t;
  auto log = t.plugin().editor_log;
  auto* view = t.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), abi::kResultTrue);
  EXPECT_EQ(view->isPlatformTypeSupported("HWND"), abi::kResultFalse);
  EXPECT_EQ(view->isPlatformTypeSupported("NSView"), abi::kResultFalse);
  EXPECT_EQ(view->isPlatformTypeSupported(nullptr), abi::kResultFalse);

  void* obj = nullptr;
  ASSERT_EQ(view->queryInterface(iid_of(abi::IPlugViewContentScaleSupport_iid), &obj), abi::kResultOk);
  auto* scale = static_cast<abi::IPlugViewContentScaleSupport*>(obj);
  log->width = 861;
  log->height = 491;
  ASSERT_EQ(scale->setContentScaleFactor(1.5f), abi::kResultOk);
  abi::ViewRect r{};
  ASSERT_EQ(view->getSize(&r), abi::kResultOk);
  EXPECT_EQ(r.right, 1292);
  EXPECT_EQ(r.bottom, 737);
  EXPECT_EQ(view->onSize(&r), abi::kResultOk);
  r.right += 1;
  EXPECT_EQ(view->onSize(&r), abi::kResultFalse);
  log->refuse_scale = true;
  EXPECT_EQ(scale->setContentScaleFactor(2.0f), abi::kResultFalse);
  ASSERT_EQ(view->getSize(&r), abi::kResultOk);
  EXPECT_EQ(r.right, 1292);
  EXPECT_EQ(scale->setContentScaleFactor(NAN), abi::kInvalidArgument);
  scale->release();
  EXPECT_EQ(view->getSize(nullptr), abi::kInvalidArgument);
  r = {0, 0, 0, 10};
  EXPECT_EQ(view->checkSizeConstraint(&r), abi::kResultFalse);

  for (const abi::char16 key : {char16_t{0}, char16_t{0xD83D}}) {
    EXPECT_EQ(view->onKeyDown(key, 0, 0), abi::kResultFalse);
    EXPECT_EQ(log->last_key_character, -1);
  }
  EXPECT_EQ(view->onKeyUp(u'a', 0, 0), abi::kResultFalse);
  EXPECT_EQ(log->last_key_character, 'a');

  // The resize handshake needs an open window and then a frame.
  EXPECT_EQ(view->attached(nullptr, "Wayland"), abi::kInvalidArgument);
  const auto before = log->snapshot().size();
  ASSERT_NE(t.inner().acquire_open_view(), static_cast<void*>(view));
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(43), "X11EmbedWindowID"), abi::kResultFalse);
  EXPECT_EQ(log->snapshot().size(), before + 1);  // one spawn
  auto context = log->context;
  EXPECT_FALSE(context->request_resize());  // no frame: the editor still learns
  EXPECT_EQ(log->snapshot().back(), "resize_result");
  host::HostFrame frame;
  frame.offers_run_loop = false;
  frame.resize_answer = abi::kResultOk;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  EXPECT_TRUE(context->request_resize());
  ASSERT_EQ(frame.resizes.size(), 1u);
  EXPECT_EQ(frame.resizes[0].right, 1292);
  context.reset();

  EXPECT_EQ(view->removed(), abi::kResultOk);
  EXPECT_EQ(view->removed(), abi::kResultFalse);
  EXPECT_EQ(log->snapshot().back(), "close");
  const auto after = log->snapshot().size();
  {
    // No window: no handshake and no editor call.
    auto* v = static_cast<vst3::WrapperView<mock::MockPlugin>*>(view);
    EXPECT_FALSE(v->request_resize());
  }
  EXPECT_EQ(log->snapshot().size(), after);
  ASSERT_EQ(view->setFrame(nullptr), abi::kResultOk);
  EXPECT_EQ(frame.refs, 1u);
  EXPECT_EQ(view->release(), 0u);
}

TEST(Vst3View, RemovingAnOldViewKeepsTheNewerOne) {
  Instance t;
  auto log = t.plugin().editor_log;
  auto* a = t.controller->createView("editor");
  auto* b = t.controller->createView("editor");
  ASSERT_EQ(a->attached(reinterpret_cast<void*>(1), "X11EmbedWindowID"), abi::kResultOk);
  ASSERT_EQ(b->attached(reinterpret_cast<void*>(2), "X11EmbedWindowID"), abi::kResultOk);
  ASSERT_EQ(a->removed(), abi::kResultOk);
  ASSERT_EQ(t.controller->setParamNormalized(kGain, 0.8), abi::kResultOk);
  EXPECT_EQ(log->snapshot().back(), "param_value_changed gain");
  ASSERT_EQ(b->removed(), abi::kResultOk);
  a->release();
  b->release();
}

TEST(Vst3View, TasksFromOtherThreadsRunOnTheHostsRunLoop) {
  Instance t;
  auto log = t.plugin().editor_log;
  auto* view = t.controller->createView("editor");
  host::HostFrame frame;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  ASSERT_NE(frame.handler, nullptr);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);

  // Far more wake-ups than a local socket holds unread: none is fatal.
  const std::thread::id main = std::this_thread::get_id();
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) t.params().gain.set_normalized_value(0.0f);
    for (int i = 0; i < 1000; ++i)
      t.inner().set_normalized_value_by_hash(kGain, static_cast<float>(i % 2) * 0.5f + 0.1f, std::nullopt);
  }).join();
  EXPECT_EQ(std::this_thread::get_id(), main);
  const auto before = log->snapshot().size();
  ASSERT_TRUE(frame.pump(1000));
  const auto calls = log->snapshot();
  EXPECT_EQ(calls.size(), before + 1000);
  EXPECT_FALSE(frame.pump(0));  // every wake-up byte was drained

  // Queued tasks survive the frame's end: handed to the event loop, after
  // the handler left the run loop with its descriptor still open.
  std::thread([&] {
    for (int i = 0; i < 10; ++i)
      t.inner().set_normalized_value_by_hash(kGain, static_cast<float>(i % 2) * 0.5f + 0.2f, std::nullopt);
  }).join();
  const auto queued = log->snapshot().size();
  ASSERT_EQ(view->setFrame(nullptr), abi::kResultOk);
  EXPECT_TRUE(frame.fd_open_at_unregister);
  EXPECT_EQ(frame.handler, nullptr);
  EXPECT_EQ(log->snapshot().size(), queued + 10);
  EXPECT_EQ(frame.refs, 1u);
  view->removed();
  view->release();
}

TEST(Vst3View, WithoutARunLoopTasksGoToTheWorker) {
  for (const bool refuse : {false, true}) {
    Instance t;
    auto log = t.plugin().editor_log;
    auto* view = t.controller->createView("editor");
    host::HostFrame frame;
    frame.offers_run_loop = refuse;  // offered but refused, or not offered
    frame.refuse_registration = refuse;
    ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
    EXPECT_EQ(frame.handler, nullptr);
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
    std::thread([&] { t.inner().set_normalized_value_by_hash(kGain, 0.9f, std::nullopt); }).join();
    EXPECT_TRUE(eventually([&] { return log->snapshot().back() == "param_value_changed gain"; }));
    view->removed();
    view->setFrame(nullptr);
    view->release();
  }
}


// A component handler that answers inside its calls, on the thread it is
// called on, as hosts do: inside each call it reads every parameter's info
// and value from the controller and the component's state; inside
// performEdit it may set a value of its own on the controller (heard after
// the editor's).
class AnsweringHandler final : public host::HostObject<abi::IComponentHandler, abi::IComponentHandler_iid> {
public:
  AnsweringHandler(abi::IEditController* controller, abi::IComponent* component)
      : controller_(controller), component_(component) {}

  // The host's own value set inside the next performEdit of `id`.
  void set_inside_next_perform(abi::ParamID id, double value) {
    own_id_ = id;
    own_value_ = value;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<int> answered{0};

  abi::tresult queryInterface(const abi::TUID iid, void** obj) override {
    if (obj != nullptr && abi::iid_equal(iid, abi::IComponentHandler2_iid)) {
      addRef();
      *obj = static_cast<abi::IComponentHandler2*>(&second_);
      return abi::kResultOk;
    }
    return HostObject::queryInterface(iid, obj);
  }
  abi::tresult beginEdit(abi::ParamID id) override { return answer("begin " + std::to_string(id)); }
  abi::tresult performEdit(abi::ParamID id, abi::ParamValue v) override {
    answer("perform " + std::to_string(id));
    if (id == own_id_ && !std::isnan(own_value_)) controller_->setParamNormalized(id, std::exchange(own_value_, NAN));
    (void)v;
    return abi::kResultOk;
  }
  abi::tresult endEdit(abi::ParamID id) override { return answer("end " + std::to_string(id)); }
  abi::tresult restartComponent(abi::int32 flags) override { return answer("restart " + std::to_string(flags)); }

private:
  struct Second final : abi::IComponentHandler2 {
    explicit Second(AnsweringHandler& h) : owner(h) {}
    abi::tresult queryInterface(const abi::TUID iid, void** obj) override { return owner.queryInterface(iid, obj); }
    abi::uint32 addRef() override { return owner.addRef(); }
    abi::uint32 release() override { return owner.release(); }
    abi::tresult setDirty(abi::TBool state) override { return owner.answer("dirty " + std::to_string(state)); }
    abi::tresult requestOpenEditor(abi::FIDString) override { return abi::kResultFalse; }
    abi::tresult startGroupEdit() override { return abi::kResultFalse; }
    abi::tresult finishGroupEdit() override { return abi::kResultFalse; }
    AnsweringHandler& owner;
  };

  abi::tresult answer(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    for (abi::int32 i = 0, n = controller_->getParameterCount(); i < n; ++i) {
      abi::ParameterInfo info{};
      if (controller_->getParameterInfo(i, info) == abi::kResultOk) (void)controller_->getParamNormalized(info.id);
    }
    host::MemoryStream state;
    (void)component_->getState(&state);
    ++answered;
    return abi::kResultOk;
  }

  abi::IEditController* controller_;
  abi::IComponent* component_;
  abi::ParamID own_id_ = 0;
  double own_value_ = NAN;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  Second second_{*this};
};

// The host answers inside performEdit, restartComponent and setDirty: nothing
// hangs, and a value of its own it sets inside performEdit, made after the
// editor's, stands (in the sound, in the controller's answer and in a save),
// also while processing once its block delivers it.
TEST(Vst3Wrapper, AHostAnsweringInsideItsCallsNeverHangsAndItsOwnValueStands) {
  Instance t;
  AnsweringHandler handler(t.controller, t.component);
  ASSERT_EQ(t.controller->setComponentHandler(&handler), abi::kResultOk);
  auto* view = t.controller->createView("editor");
  host::HostFrame frame;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  auto context = t.plugin().editor_log->context;
  ASSERT_TRUE(context);
  const auto gain = [&] { return t.params().gain.unmodulated_normalized_value(); };
  const auto saved_gain = [&] {
    const auto state = t.inner().current_state();
    const auto found = state.params.find("gain");
    return found == state.params.end() ? -1.0f : std::get<float>(found->second);
  };
  // The editor's drag as the host's thread delivers it (its value applied
  // at once on the window thread, then told).
  const auto drag = [&](float value) {
    std::thread([&] { context->apply_parameter_normalized(&t.params().gain, value); }).join();
    context->raw_begin_set_parameter(&t.params().gain);
    context->tell_parameter_normalized(&t.params().gain, value);
    context->raw_end_set_parameter(&t.params().gain);
  };
  zt41_test::returns_within("the host's answers inside its calls", std::chrono::seconds(60), [&] {
    handler.set_inside_next_perform(kGain, 0.6);
    drag(0.3f);
    EXPECT_FLOAT_EQ(gain(), 0.6f) << "the host's value, made after the editor's";
    EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.6f);
    EXPECT_FLOAT_EQ(saved_gain(), 0.6f);
    // A state chosen in the editor: restartComponent, answered inside.
    const auto state = context->get_state();
    context->set_state(state);
    // "The saved state changed": setDirty, answered inside.
    t.inner().schedule_gui({vst3::Task::Kind::MarkDirty});
    // While processing: the host's value stands on the controller and plays
    // once its block delivers it.
    t.start();
    handler.set_inside_next_perform(kGain, 0.65);
    drag(0.35f);
    EXPECT_FLOAT_EQ(static_cast<float>(t.controller->getParamNormalized(kGain)), 0.65f);
    EXPECT_FLOAT_EQ(saved_gain(), 0.65f);
    host::ParamChanges delivered;
    delivered.add(kGain).points = {{0, 0.65}};
    ASSERT_EQ(t.run(t.data(64, &delivered)), abi::kResultOk);
    EXPECT_FLOAT_EQ(gain(), 0.65f);
    ASSERT_EQ(t.processor->setProcessing(false), abi::kResultOk);
    EXPECT_FLOAT_EQ(gain(), 0.65f);
  });
  const auto calls = handler.calls();
  const auto has = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
  EXPECT_TRUE(has("perform " + std::to_string(kGain)));
  EXPECT_TRUE(has("restart " + std::to_string(abi::kParamValuesChanged)));
  EXPECT_TRUE(has("dirty 1"));
  EXPECT_GE(handler.answered, 8);
  context.reset();
  zt41_test::returns_within("the view's removal", std::chrono::seconds(60), [&] { view->removed(); });
  view->setFrame(nullptr);
  view->release();
  t.controller->setComponentHandler(&t.handler);
}

// What the editor left for the host's thread while its window opened runs
// as the view attaches, on the host's thread, with nothing of the view
// held: a resize it asks reaches the host's frame.
TEST(Vst3View, WorkLeftWhileTheWindowOpensReachesTheHostAsTheViewAttaches) {
  Instance t;
  auto* view = t.controller->createView("editor");
  host::HostFrame frame;
  frame.offers_run_loop = false;
  ASSERT_EQ(view->setFrame(&frame), abi::kResultOk);
  struct Work final : hostwire::context::gui::HostThreadWork {
    std::shared_ptr<hostwire::context::gui::GuiContext> context;
    int runs = 0;
    bool accepted = false;
    void run() override {
      ++runs;
      accepted = context->request_resize();
    }
  };
  auto work = std::make_shared<Work>();
  auto log = t.plugin().editor_log;
  log->width = 700;
  log->height = 420;
  log->on_spawn = [&] {
    work->context = log->context;
    EXPECT_TRUE(log->context->run_on_host_thread(work));
    log->context->wake_host_thread();
  };
  zt41_test::returns_within("attached", std::chrono::seconds(60), [&] {
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(42), "X11EmbedWindowID"), abi::kResultOk);
  });
  EXPECT_EQ(work->runs, 1);
  EXPECT_TRUE(work->accepted);
  ASSERT_EQ(frame.resizes.size(), 1u);
  EXPECT_EQ(frame.resizes[0].right - frame.resizes[0].left, 700);
  EXPECT_EQ(log->answer, 1);
  work->context.reset();
  log->on_spawn = nullptr;
  view->removed();
  view->setFrame(nullptr);
  view->release();
}

} // namespace

namespace {

// The test build checks every call into the host: setDirty made while the
// calling thread holds a lock of the plug-in stops the process, naming the
// lock; made with none held, the host hears it.
TEST(Vst3Wrapper, ACallIntoTheHostWithAPlugInLockHeldStopsTheTestBuild) {
  static_assert(zt41_rt::held::CHECKED, "the test build checks the locks held at each call into the host");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance t;
  t.inner().schedule_gui({vst3::Task::Kind::MarkDirty});
  const auto calls = t.handler.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "dirty 1"), calls.end());
  EXPECT_DEATH(
      {
        std::lock_guard lock(t.inner().editor_mutex());
        t.inner().schedule_gui({vst3::Task::Kind::MarkDirty});
      },
      "a call into the host while this thread holds the editor mutex");
}

} // namespace
