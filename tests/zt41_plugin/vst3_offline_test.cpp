// Offline renders through both faces are the same bits whatever the
// machine's load: an offline process call waits for every lane, even when the
// workers are too slow for any block deadline. VST3 says the mode in each
// call (a host may bounce after a real-time setup); CLAP through its render
// extension.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "vst3_host.hpp"
#include "zt41_plugin/pool/budget.hpp"
#include "zt41_plugin/pool/pool.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace host = zt41_host::vst3;
using W = hostwire::wrapper::vst3::Wrapper<zt41_plugin::Zt41>;

template <class I>
I* face(W* w, const abi::Iid& iid) {
  void* obj = nullptr;
  if (w->query(host::iid_of(iid), &obj) != abi::kResultOk) return nullptr;
  w->release();
  return static_cast<I*>(obj);
}

// Every render below: a POLY HI instance with a fixed noise seed, whose
// workers pause `pause_ns` after each claim (a machine too busy for them).
void set_up_chord_voice(zt41_plugin::Zt41& plugin, std::uint64_t pause_ns) {
  plugin.engine.crew->claim_pause_ns.store(pause_ns);
  auto& params = *plugin.zt41_params();
  params.poly.set_plain_value(true);
  params.quality.set_plain_value(zt41_plugin::params::QualityMode::Hi);
  params.noise_seed->store(7);
}

// A POLY HI instance playing a three-note chord, set up with `setup_mode`,
// each call flagged `call_mode`; the left output of `blocks` blocks of 256.
std::vector<float> chord(abi::int32 setup_mode, abi::int32 call_mode, int blocks, std::uint64_t pause_ns) {
  W* w = W::make();
  auto* component = face<abi::IComponent>(w, abi::IComponent_iid);
  auto* processor = face<abi::IAudioProcessor>(w, abi::IAudioProcessor_iid);
  set_up_chord_voice(w->inner_for_testing().plugin_for_testing(), pause_ns);
  abi::ProcessSetup setup{setup_mode, abi::kSample32, 256, 48000.0};
  EXPECT_EQ(processor->setupProcessing(setup), abi::kResultOk);
  EXPECT_EQ(component->setActive(true), abi::kResultOk);
  EXPECT_EQ(processor->setProcessing(true), abi::kResultOk);
  std::vector<float> left(256), right(256), out;
  float* channels[2]{left.data(), right.data()};
  abi::AudioBusBuffers bus{};
  bus.numChannels = 2;
  bus.channelBuffers32 = channels;
  for (int b = 0; b < blocks; ++b) {
    host::EventList events;
    if (b == 0)
      for (abi::int16 key : {48, 52, 55}) events.events.push_back(host::EventList::note_on(0, key, key, 0.9f));
    abi::ProcessData d{};
    d.processMode = call_mode;
    d.symbolicSampleSize = abi::kSample32;
    d.numSamples = 256;
    d.numOutputs = 1;
    d.outputs = &bus;
    d.inputEvents = &events;
    EXPECT_EQ(processor->process(d), abi::kResultOk);
    out.insert(out.end(), left.begin(), left.end());
  }
  processor->setProcessing(false);
  component->setActive(false);
  w->release();  // the faces hold no reference of their own (see `face`)
  return out;
}

// The same chord through the CLAP face, the render extension set to
// `offline` before activation; the left output of `blocks` blocks of 256.
std::vector<float> clap_chord(bool offline, int blocks, std::uint64_t pause_ns) {
  namespace clap = hostwire::wrapper::clap;
  fake::Host host;
  auto w = clap::Wrapper<zt41_plugin::Zt41>::create(&host.host);
  const clap_plugin_t* p = w->clap_plugin();
  EXPECT_TRUE(p->init(p));
  set_up_chord_voice(w->plugin_for_testing(), pause_ns);
  w.reset();  // the host's reference is `p`, released by destroy
  const auto* render = static_cast<const clap_plugin_render_t*>(p->get_extension(p, clap::EXT_RENDER.data()));
  EXPECT_NE(render, nullptr);
  if (render != nullptr) {
    EXPECT_TRUE(render->set(p, offline ? clap::RENDER_OFFLINE : clap::RENDER_REALTIME));
  }
  EXPECT_TRUE(p->activate(p, 48000.0, 1, 256));
  EXPECT_TRUE(p->start_processing(p));
  std::vector<float> left(256), right(256), out;
  float* channels[2]{left.data(), right.data()};
  clap_audio_buffer_t bus{channels, nullptr, 2, 0, 0};
  fake::OutputEvents events_out;
  for (int b = 0; b < blocks; ++b) {
    fake::InputEvents in;
    if (b == 0)
      for (std::int16_t key : {48, 52, 55}) in.add(fake::note_on(0, key, 0.9));
    clap_process_t proc{};
    proc.steady_time = static_cast<std::int64_t>(b) * 256;
    proc.frames_count = 256;
    proc.audio_outputs = &bus;
    proc.audio_outputs_count = 1;
    proc.in_events = in.list();
    proc.out_events = events_out.list();
    EXPECT_NE(p->process(p, &proc), clap::PROCESS_ERROR);
    out.insert(out.end(), left.begin(), left.end());
  }
  p->stop_processing(p);
  p->deactivate(p);
  p->destroy(p);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each face: an offline reference render on idle workers, the same render
// in real time and offline with every worker late.
struct Face {
  const char* name;
  std::function<std::vector<float>(int blocks)> reference, realtime, busy_offline;
};

TEST(OfflineRender, WaitsForSlowWorkersBitForBitOnEachFace) {
  if (zt41_plugin::pool::instance_cap() == 0)
    GTEST_SKIP() << "no pool workers on this machine: every lane plays in-line, nothing can be late";
  // Workers 20 ms late: far past the deadline of a 256-sample block (4 ms).
  constexpr std::uint64_t LATE = 20'000'000;
  const Face faces[] = {
      {"VST3, set up for real time, each call flagged offline (a host's bounce)",
       [](int n) { return chord(abi::kOffline, abi::kOffline, n, 0); },
       [](int n) { return chord(abi::kRealtime, abi::kRealtime, n, LATE); },
       [](int n) { return chord(abi::kRealtime, abi::kOffline, n, LATE); }},
      {"CLAP, render extension set offline", [](int n) { return clap_chord(true, n, 0); },
       [](int n) { return clap_chord(false, n, LATE); }, [](int n) { return clap_chord(true, n, LATE); }},
  };
  constexpr int kBlocks = 24;
  for (const Face& face : faces) {
    SCOPED_TRACE(face.name);
    const auto reference = face.reference(kBlocks);
    float peak = 0.0f;
    for (float s : reference) peak = std::max(peak, std::abs(s));
    ASSERT_GT(peak, 1e-4f);  // the chord sounds
    // In real time the late lanes are dropped: the delay really bites.
    EXPECT_FALSE(same_bits(face.realtime(kBlocks), reference));
    EXPECT_TRUE(same_bits(face.busy_offline(kBlocks), reference));
  }
}

} // namespace
