// The first activation at a rate whose voice the process has not built yet,
// through both faces as hosts drive them: the voice is built on a thread of
// its own while realtime blocks play silence, what the events say meanwhile
// is kept (keys held start once the voice is ready; a key pressed and released
// meanwhile is not played late), and neither deactivation nor destruction
// waits for the build, which fills the process's voice cache alone.
//
// Each test holds the build back through the instance's own build function
// until it has played the blocks it wants played during the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"
#include "support/alloc_probe.hpp"
#include "vst3_host.hpp"
#include "zt41/voice.hpp"
#include "zt41_plugin/learn.hpp"
#include "zt41_plugin/learn_target.hpp"
#include "zt41_plugin/zt41.hpp"

namespace {

namespace clap = hostwire::wrapper::clap;
namespace abi = hostwire::wrapper::vst3::abi;
namespace host = zt41_host::vst3;
using zt41_plugin::Zt41;

constexpr std::uint32_t BLOCK = 256;

// A voice build held back until `open`; then the real one.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  std::atomic<int> builds{0};

  void open() {
    {
      std::lock_guard lock(m);
      opened = true;
    }
    cv.notify_all();
  }
  // A build function for `Zt41::build_voice`; it holds the gate alive, as its
  // thread may outlive the instance.
  static std::function<void(double)> hold(const std::shared_ptr<Gate>& gate) {
    return [gate](double voice_rate) {
      ++gate->builds;
      {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->opened; });
      }
      (void)zt41::voice::Voice::prototype(voice_rate);
    };
  }
};

float peak(const std::vector<float>& v) {
  float p = 0.0f;
  for (float s : v) p = std::max(p, std::fabs(s));
  return p;
}

// A CLAP instance made by the fake host, driven block by block.
struct ClapInstance {
  fake::Host fake_host;
  const clap_plugin_t* p = nullptr;
  Zt41* plugin = nullptr;
  std::vector<float> left = std::vector<float>(BLOCK), right = std::vector<float>(BLOCK);
  std::int64_t steady = 0;

  explicit ClapInstance(const std::function<void(double)>& build) {
    auto w = clap::Wrapper<Zt41>::create(&fake_host.host);
    p = w->clap_plugin();
    plugin = &w->plugin_for_testing();
    plugin->build_voice = build;
    w.reset(); // the host's reference is `p`, released by destroy
    EXPECT_TRUE(p->init(p));
  }
  ~ClapInstance() {
    if (p != nullptr) p->destroy(p);
  }
  // One block with the events of `in`; the peak of its left output.
  float block(const fake::InputEvents& in) {
    float* channels[2]{left.data(), right.data()};
    clap_audio_buffer_t bus{channels, nullptr, 2, 0, 0};
    // The plug-in's own events (a learned controller's knob) are dropped:
    // a recording list would allocate in the probed call.
    const clap_output_events_t out{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) {
                                     return true;
                                   }};
    clap_process_t proc{};
    proc.steady_time = steady;
    steady += BLOCK;
    proc.frames_count = BLOCK;
    proc.audio_outputs = &bus;
    proc.audio_outputs_count = 1;
    proc.in_events = in.list();
    proc.out_events = &out;
    EXPECT_NE(p->process(p, &proc), clap::PROCESS_ERROR);
    return peak(left);
  }
};

clap_event_note_t note_off(std::uint32_t time, std::int16_t key) {
  clap_event_note_t e = fake::note_on(time, key, 0.0);
  e.header.type = 1; // note off
  return e;
}

std::size_t knob_of(std::string_view id) {
  for (std::size_t k = 0; k < zt41_plugin::learn::KNOBS; ++k)
    if (zt41_plugin::learn::LEARNABLE[k].id == id) return k;
  ADD_FAILURE() << id;
  return 0;
}

// The voice rate of a host rate, and that no test built it before.
double unbuilt(double rate) {
  const double voice_rate = rate * zt41_plugin::engine::oversampling(rate);
  EXPECT_FALSE(zt41::voice::Voice::has_prototype(voice_rate)) << rate << " Hz must be built by no other test";
  return voice_rate;
}

// CLAP: A4 pressed in the first block of a fresh instance and held sounds
// once the voice is built; C4 pressed and released during the build does
// not; POLY set with the key, bend, modulation wheel and a learned
// controller sent meanwhile are in effect. The silent blocks take their events and allocate nothing.
TEST(FirstBuild, KeysHeldDuringTheBuildSoundWhenItIsDoneThroughClap) {
  constexpr double RATE = 6007.0; // voice rate 12014 Hz, built by no other test
  unbuilt(RATE);
  auto gate = std::make_shared<Gate>();
  ClapInstance inst(Gate::hold(gate));
  Zt41& z = *inst.plugin;
  auto& params = *z.zt41_params();
  const std::size_t cutoff = knob_of("cutoff");
  ASSERT_TRUE(params.midi_map->assign(cutoff, 0, 20));
  ASSERT_TRUE(inst.p->activate(inst.p, RATE, 1, BLOCK));
  ASSERT_TRUE(inst.p->start_processing(inst.p));
  EXPECT_FALSE(z.prepared()) << "the build is held back";

  const auto* ext = static_cast<const clap_plugin_params_t*>(inst.p->get_extension(inst.p, "clap.params"));
  ASSERT_NE(ext, nullptr);
  clap_id poly = ~clap_id{0};
  for (std::uint32_t i = 0; i < ext->count(inst.p); ++i) {
    clap_param_info_t info{};
    if (ext->get_info(inst.p, i, &info) && std::string_view(info.name) == "Poly") poly = info.id;
  }
  ASSERT_NE(poly, ~clap_id{0});

  fake::InputEvents first, second, third, none;
  // POLY is set in the same block as the key: the key starts in POLY.
  first.add(fake::param_value(0, poly, 1.0)).add(fake::note_on(0, 69)).add(fake::midi(10, 0xE0, 0x00, 0x60));
  second.add(fake::note_on(0, 60)).add(fake::midi(5, 0xB0, 1, 100)).add(fake::midi(6, 0xB0, 20, 127));
  third.add(note_off(0, 60));
  int b = 0;
  for (const fake::InputEvents* in : {&first, &second, &third, &none}) {
    zt41_test::AllocProbe probe;
    EXPECT_EQ(inst.block(*in), 0.0f) << "silence while the voice is built";
    EXPECT_EQ(probe.count(), 0u) << "block " << b++;
  }
  EXPECT_FALSE(z.prepared());

  gate->open();
  z.await_prepared();
  EXPECT_EQ(gate->builds.load(), 1);
  EXPECT_GT(inst.block(none), 0.0f) << "the key held since the first block sounds";
  EXPECT_TRUE(z.engine.held_keys.has(69));
  EXPECT_FALSE(z.engine.held_keys.has(60)) << "a key released during the build is not played late";
  EXPECT_TRUE(z.engine.poly());
  EXPECT_TRUE(std::ranges::any_of(z.engine.lanes, [](const auto& s) { return s.held && s.key == 69; }))
      << "the key took a POLY lane";
  EXPECT_NEAR(z.engine.bend, 0.5f, 0.01f);
  EXPECT_NEAR(z.engine.wheel, 100.0f / 127.0f, 0.01f);
  const auto* knob = zt41_plugin::learn::knob_param(params, cutoff);
  ASSERT_NE(knob, nullptr);
  EXPECT_FLOAT_EQ(knob->unmodulated_normalized_value(), 1.0f) << "the learned controller moved its knob";

  inst.p->stop_processing(inst.p);
  inst.p->deactivate(inst.p);
}

// VST3: the same held key through the component and processor faces.
TEST(FirstBuild, KeysHeldDuringTheBuildSoundWhenItIsDoneThroughVst3) {
  constexpr double RATE = 7013.0; // voice rate 14026 Hz, built by no other test
  unbuilt(RATE);
  auto gate = std::make_shared<Gate>();
  using W = hostwire::wrapper::vst3::Wrapper<Zt41>;
  W* w = W::make();
  const auto face = [&]<class I>(const abi::Iid& iid, I*) {
    void* obj = nullptr;
    EXPECT_EQ(w->query(host::iid_of(iid), &obj), abi::kResultOk);
    w->release(); // the faces hold no reference of their own
    return static_cast<I*>(obj);
  };
  auto* component = face(abi::IComponent_iid, static_cast<abi::IComponent*>(nullptr));
  auto* processor = face(abi::IAudioProcessor_iid, static_cast<abi::IAudioProcessor*>(nullptr));
  Zt41& z = w->inner_for_testing().plugin_for_testing();
  z.build_voice = Gate::hold(gate);
  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, BLOCK, RATE};
  ASSERT_EQ(processor->setupProcessing(setup), abi::kResultOk);
  ASSERT_EQ(component->setActive(true), abi::kResultOk);
  ASSERT_EQ(processor->setProcessing(true), abi::kResultOk);
  EXPECT_FALSE(z.prepared()) << "the build is held back";

  std::vector<float> left(BLOCK), right(BLOCK);
  float* channels[2]{left.data(), right.data()};
  const auto block = [&](const std::vector<abi::Event>& events) {
    host::EventList list;
    list.events = events;
    abi::AudioBusBuffers bus{};
    bus.numChannels = 2;
    bus.channelBuffers32 = channels;
    abi::ProcessData d{};
    d.processMode = abi::kRealtime;
    d.symbolicSampleSize = abi::kSample32;
    d.numSamples = BLOCK;
    d.numOutputs = 1;
    d.outputs = &bus;
    d.inputEvents = &list;
    EXPECT_EQ(processor->process(d), abi::kResultOk);
    return peak(left);
  };
  abi::Event off{};
  off.type = abi::kNoteOffEvent;
  off.noteOff = abi::NoteOffEvent{0, 60, 0.0f, 2, 0.0f};
  EXPECT_EQ(block({host::EventList::note_on(0, 69, 1, 0.9f)}), 0.0f);
  EXPECT_EQ(block({host::EventList::note_on(0, 60, 2, 0.9f)}), 0.0f);
  EXPECT_EQ(block({off}), 0.0f);

  gate->open();
  z.await_prepared();
  EXPECT_GT(block({}), 0.0f) << "the key held since the first block sounds";
  EXPECT_TRUE(z.engine.held_keys.has(69));
  EXPECT_FALSE(z.engine.held_keys.has(60)) << "a key released during the build is not played late";

  processor->setProcessing(false);
  component->setActive(false);
  w->release();
}

// Threads of the process named as the background preparation names its own.
std::size_t preparing_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zt41-prepare") ++n;
  }
  return n;
}

// Deactivation and destruction right after the first activation at a rate
// return while the build is still held back: they do not wait for it, and
// the preparations of instances destroyed meanwhile leave no thread waiting.
// The build then finishes alone and fills the process's voice cache.
TEST(FirstBuild, DestroyDoesNotWaitForTheBuild) {
  constexpr double RATE = 5003.0; // voice rate 10006 Hz, built by no other test
  const double voice_rate = unbuilt(RATE);
  auto gate = std::make_shared<Gate>();
  auto released = std::async(std::launch::async, [&] {
    ClapInstance inst(Gate::hold(gate));
    EXPECT_TRUE(inst.p->activate(inst.p, RATE, 1, BLOCK));
    inst.p->deactivate(inst.p);
    // ~ClapInstance destroys it.
  });
  // A destroy that waited for the build would wait for the gate: generous
  // bound, never reached when the instance lets the build go.
  const bool returned = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "deactivate or destroy waited for the held-back build";
  EXPECT_FALSE(zt41::voice::Voice::has_prototype(voice_rate));

  // More instances at the rate, each destroyed at once while the first build
  // is still held: their preparations end with them instead of waiting
  // behind that build, so one preparation thread is left (the build's).
  for (int i = 0; i < 5; ++i) {
    ClapInstance more(Gate::hold(gate));
    EXPECT_TRUE(more.p->activate(more.p, RATE, 1, BLOCK));
  }
  std::size_t left = preparing_threads();
  for (int i = 0; i < 3000 && left > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = preparing_threads();
  }
  EXPECT_EQ(left, 1u) << "preparation threads of destroyed instances still wait for the build";

  gate->open();
  released.wait();
  // The build's thread finishes on its own; the next instance copies its voice.
  for (int i = 0; i < 6000 && !zt41::voice::Voice::has_prototype(voice_rate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(zt41::voice::Voice::has_prototype(voice_rate));
  EXPECT_EQ(gate->builds.load(), 1);
  ClapInstance next(Gate::hold(gate));
  ASSERT_TRUE(next.p->activate(next.p, RATE, 1, BLOCK));
  EXPECT_TRUE(next.plugin->prepared()) << "a rate already built is prepared at activation";
  EXPECT_EQ(gate->builds.load(), 1) << "nothing built again";
  next.p->deactivate(next.p);
}

} // namespace
