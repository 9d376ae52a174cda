// Offline renders through both faces are the same bits whatever the
// machine's load: an offline process call waits for every lane, even when the
// workers are too slow for any block deadline. VST3 says the mode in each
// call (a host may bounce after a real-time setup); CLAP through its render
// extension.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// A machine too busy for the pool's workers, made from outside the plug-in
// as a loaded machine would: one CPU of the process's set runs busy threads,
// and each pool worker ("zt41-voices-N") is moved onto it at ordinary,
// lowered priority (as the starvation watchdog or a loaded desktop leaves
// them), while the calling thread, the host's audio thread, keeps the other
// CPUs. The workers then finish their lanes long after the block's deadline.
class CrowdedWorkers {
 public:
  static constexpr int BUSY_THREADS = 3;
  static constexpr int WORKER_NICE = 10;

  CrowdedWorkers() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
    saved_ = all;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) last = c;
    CPU_ZERO(&crowded_);
    CPU_SET(last, &crowded_);
    cpu_set_t rest = all;
    CPU_CLR(last, &rest);
    if (sched_setaffinity(0, sizeof rest, &rest) != 0) return;
    for (int i = 0; i < BUSY_THREADS; ++i)
      busy_.emplace_back([this] {
        pthread_setaffinity_np(pthread_self(), sizeof crowded_, &crowded_);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    usable_ = true;
  }
  ~CrowdedWorkers() {
    stop_.store(true);
    for (auto& t : busy_) t.join();
    if (saved_) sched_setaffinity(0, sizeof *saved_, &*saved_);
  }
  CrowdedWorkers(const CrowdedWorkers&) = delete;
  CrowdedWorkers& operator=(const CrowdedWorkers&) = delete;

  // Whether the machine has a CPU to crowd and one for the caller.
  bool usable() const { return usable_; }

  // Moves every pool worker alive onto the crowded CPU at lowered ordinary
  // priority; before each block, since pools are built and rebuilt as the
  // instance runs, and a worker promotes itself as it starts.
  int crowd() const {
    int moved = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("zt41-voices-", 0) != 0) continue;
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      const sched_param ordinary{};
      sched_setscheduler(tid, SCHED_OTHER, &ordinary);
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), WORKER_NICE);
      if (sched_setaffinity(tid, sizeof crowded_, &crowded_) == 0) ++moved;
    }
    return moved;
  }

 private:
  cpu_set_t crowded_{};
  std::optional<cpu_set_t> saved_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> busy_;
  bool usable_ = false;
};

// Every render below: a POLY HI instance with a fixed noise seed.
void set_up_chord_voice(zt41_plugin::Zt41& plugin) {
  auto& params = *plugin.zt41_params();
  params.poly.set_plain_value(true);
  params.quality.set_plain_value(zt41_plugin::params::QualityMode::Hi);
  params.noise_seed->store(7);
}

// A POLY HI instance playing a three-note chord, set up with `setup_mode`,
// each call flagged `call_mode`, its workers crowded when `crowd` is given;
// the left output of `blocks` blocks of 256.
std::vector<float> chord(abi::int32 setup_mode, abi::int32 call_mode, int blocks, const CrowdedWorkers* crowd) {
  W* w = W::make();
  auto* component = face<abi::IComponent>(w, abi::IComponent_iid);
  auto* processor = face<abi::IAudioProcessor>(w, abi::IAudioProcessor_iid);
  set_up_chord_voice(w->inner_for_testing().plugin_for_testing());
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
    if (crowd != nullptr) crowd->crowd();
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
// `offline` before activation, its workers crowded when `crowd` is given;
// the left output of `blocks` blocks of 256.
std::vector<float> clap_chord(bool offline, int blocks, const CrowdedWorkers* crowd) {
  namespace clap = hostwire::wrapper::clap;
  fake::Host host;
  auto w = clap::Wrapper<zt41_plugin::Zt41>::create(&host.host);
  const clap_plugin_t* p = w->clap_plugin();
  EXPECT_TRUE(p->init(p));
  set_up_chord_voice(w->plugin_for_testing());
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
    if (crowd != nullptr) crowd->crowd();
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
  CrowdedWorkers crowd;
  if (!crowd.usable()) GTEST_SKIP() << "one CPU: no CPU to crowd the workers on apart from the audio thread's";
  const CrowdedWorkers* late = &crowd;
  const Face faces[] = {
      {"VST3, set up for real time, each call flagged offline (a host's bounce)",
       [](int n) { return chord(abi::kOffline, abi::kOffline, n, nullptr); },
       [late](int n) { return chord(abi::kRealtime, abi::kRealtime, n, late); },
       [late](int n) { return chord(abi::kRealtime, abi::kOffline, n, late); }},
      {"CLAP, render extension set offline", [](int n) { return clap_chord(true, n, nullptr); },
       [late](int n) { return clap_chord(false, n, late); }, [late](int n) { return clap_chord(true, n, late); }},
  };
  constexpr int kBlocks = 24;
  int judged = 0;
  for (const Face& face : faces) {
    SCOPED_TRACE(face.name);
    const auto reference = face.reference(kBlocks);
    float peak = 0.0f;
    for (float s : reference) peak = std::max(peak, std::abs(s));
    ASSERT_GT(peak, 1e-4f);  // the chord sounds
    // In real time the late lanes are dropped: the delay bites. Where it
    // does not (a machine fast enough for the caller to claim and play every
    // lane before a crowded worker wakes), there is nothing to wait for.
    if (same_bits(face.realtime(kBlocks), reference)) continue;
    ++judged;
    EXPECT_TRUE(same_bits(face.busy_offline(kBlocks), reference));
  }
  if (judged == 0)
    GTEST_SKIP() << "no worker was late here: the calling thread played every lane before a crowded worker "
                    "claimed one";
}

} // namespace
