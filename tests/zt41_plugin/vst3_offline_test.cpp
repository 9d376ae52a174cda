// Offline renders through the VST3 face are the same bits whatever the
// machine's load: a process call flagged offline waits for every lane, even
// when the instance was set up for real time and the workers are too slow
// for any block deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "vst3_host.hpp"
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

// Holds the workers back for `ns` after each claim while it lives.
struct SlowWorkers {
  explicit SlowWorkers(std::uint64_t ns) { zt41_plugin::pool::worker_delay_for_testing.store(ns); }
  ~SlowWorkers() { zt41_plugin::pool::worker_delay_for_testing.store(0); }
};

// A POLY HI instance playing a three-note chord, set up with `setup_mode`,
// each call flagged `call_mode`; the left output of `blocks` blocks of 256.
std::vector<float> chord(abi::int32 setup_mode, abi::int32 call_mode, int blocks) {
  W* w = W::make();
  auto* component = face<abi::IComponent>(w, abi::IComponent_iid);
  auto* processor = face<abi::IAudioProcessor>(w, abi::IAudioProcessor_iid);
  auto& params = *w->inner_for_testing().plugin_for_testing().zt41_params();
  params.poly.set_plain_value(true);
  params.quality.set_plain_value(zt41_plugin::params::QualityMode::Hi);
  params.noise_seed->store(7);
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

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(Vst3Offline, ACallFlaggedOfflineWaitsForSlowWorkersBitForBit) {
  constexpr int kBlocks = 24;
  const auto reference = chord(abi::kOffline, abi::kOffline, kBlocks);
  float peak = 0.0f;
  for (float s : reference) peak = std::max(peak, std::abs(s));
  ASSERT_GT(peak, 1e-4f);  // the chord sounds
  // Workers 20 ms late: far past the deadline of a 256-sample block (4 ms).
  SlowWorkers slow(20'000'000);
  const auto realtime = chord(abi::kRealtime, abi::kRealtime, kBlocks);
  if (same_bits(realtime, reference))
    GTEST_SKIP() << "no pool workers on this machine: every lane plays in-line, nothing can be late";
  // Set up for real time, but each call says offline (a host's bounce).
  EXPECT_TRUE(same_bits(chord(abi::kRealtime, abi::kOffline, kBlocks), reference));
}

} // namespace
