// The built CLAP module, opened with dlopen as a host opens it: a process
// that creates, activates, plays and destroys an instance many times ends
// with the threads it started with (every thread the instrument started for
// an instance is joined when the last instance goes, and started again by the
// next), and its memory does not grow from cycle to cycle.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../hostwire/fake_clap_host.hpp"

#ifndef ZT41_CLAP_MODULE
#error "ZT41_CLAP_MODULE must name the built module"
#endif

namespace {

// Names of the process's threads, one per thread.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::map<std::string, int> counts;
  for (const auto& n : names) ++counts[n];
  std::string s;
  for (const auto& [n, k] : counts) s += n + " x" + std::to_string(k) + "; ";
  return s;
}

// Resident memory of the process (kB).
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Module {
  void* handle = nullptr;
  const clap_plugin_entry_t* entry = nullptr;
  const clap_plugin_factory_t* factory = nullptr;
};

clap_id param_named(const clap_plugin_t* p, const std::string& name) {
  const auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, "clap.params"));
  if (params == nullptr) return ~clap_id{0};
  for (std::uint32_t i = 0; i < params->count(p); ++i) {
    clap_param_info_t info{};
    if (params->get_info(p, i, &info) && name == info.name) return info.id;
  }
  return ~clap_id{0};
}

// One instance's life: created, activated for real-time blocks of 256, a
// POLY chord played over `blocks` blocks, deactivated and destroyed.
// `playing_threads` gets the process's thread count before the instance goes;
// `heard` whether any block played sound (the first instances play silence
// while the voice is built behind them).
void cycle(const Module& m, fake::Host& host, std::size_t blocks, std::size_t& playing_threads, bool& heard) {
  heard = false;
  const auto* desc = m.factory->get_plugin_descriptor(m.factory, 0);
  const clap_plugin_t* p = m.factory->create_plugin(m.factory, &host.host, desc->id);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->init(p));
  const clap_id poly = param_named(p, "Poly");
  ASSERT_NE(poly, ~clap_id{0});
  ASSERT_TRUE(p->activate(p, 48000.0, 1, 256));
  ASSERT_TRUE(p->start_processing(p));
  std::vector<float> left(256), right(256);
  float* channels[2] = {left.data(), right.data()};
  clap_audio_buffer_t out{channels, nullptr, 2, 0, 0};
  fake::OutputEvents events_out;
  for (std::size_t b = 0; b < blocks; ++b) {
    fake::InputEvents in;
    if (b == 0) {
      in.add(fake::param_value(0, poly, 1.0));
      for (std::int16_t k : {48, 52, 55, 59}) in.add(fake::note_on(0, k));
    }
    clap_process_t proc{};
    proc.steady_time = static_cast<std::int64_t>(b * 256);
    proc.frames_count = 256;
    proc.audio_outputs = &out;
    proc.audio_outputs_count = 1;
    proc.in_events = in.list();
    proc.out_events = events_out.list();
    (void)p->process(p, &proc);
    for (std::size_t i = 0; i < 256; ++i) heard = heard || left[i] != 0.0f || right[i] != 0.0f;
  }
  playing_threads = thread_names().size();
  p->stop_processing(p);
  p->deactivate(p);
  p->destroy(p);
}

TEST(Module, ThreeHundredCyclesLeaveNoThreadsAndNoGrowth) {
  const auto before = thread_names();
  Module m;
  m.handle = dlopen(ZT41_CLAP_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(m.handle, nullptr) << dlerror();
  m.entry = static_cast<const clap_plugin_entry_t*>(dlsym(m.handle, "clap_entry"));
  ASSERT_NE(m.entry, nullptr);
  ASSERT_TRUE(m.entry->init(ZT41_CLAP_MODULE));
  m.factory = static_cast<const clap_plugin_factory_t*>(m.entry->get_factory("clap.plugin-factory"));
  ASSERT_NE(m.factory, nullptr);
  fake::Host host;

  // The first instances build the process-wide tables and the voice behind
  // them; memory is compared from a cycle after instances play.
  constexpr int CYCLES = 300;
  constexpr int SETTLED = 30;
  long settled_kb = 0;
  std::size_t playing = 0;
  bool heard = false;
  for (int warm = 0; !heard; ++warm) {
    ASSERT_LT(warm, 3000) << "no instance played a sound";
    ASSERT_NO_FATAL_FAILURE(cycle(m, host, 40, playing, heard));
  }
  for (int c = 0; c < CYCLES; ++c) {
    ASSERT_NO_FATAL_FAILURE(cycle(m, host, 40, playing, heard));
    if (c + 1 == SETTLED) settled_kb = resident_kb();
  }
  const long end_kb = resident_kb();
  m.entry->deinit();
  dlclose(m.handle); // the module stays mapped (it is linked not to unload)

  // A thread that has ended can stay listed a moment after its join returns
  // (longer on a busy machine), and a build the last instance let go ends on
  // its own: the names are compared once they settle, within a minute.
  auto after = thread_names();
  for (int i = 0; i < 3000 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = thread_names();
  }
  std::printf("threads: %zu before, %zu while playing, %zu after %d cycles; resident %ld kB after %d cycles, "
              "%ld kB after %d\n",
              before.size(), playing, after.size(), CYCLES, settled_kb, SETTLED, end_kb, CYCLES);
  EXPECT_GT(playing, before.size()); // the instrument did start threads
  EXPECT_EQ(after, before) << "before: " << listed(before) << "\nafter: " << listed(after);
#if !defined(__SANITIZE_ADDRESS__)
  // A leak of even 1 kB per cycle would show as 270 kB here; allocator
  // noise stays well below the bound.
  EXPECT_LT(end_kb - settled_kb, 2048) << settled_kb << " kB -> " << end_kb << " kB";
#endif
}

} // namespace
