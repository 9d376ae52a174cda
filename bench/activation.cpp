// Activation of the instrument through the CLAP entry as a host meets it: the
// module loaded with dlopen, instances created, initialised, activated,
// deactivated and destroyed on the calling thread (the host's main thread).
//
// Only the first activation at a rate in a process builds the voice, so each
// benchmark is one iteration on a fresh instance, and each first-of-a-rate
// benchmark counts only in a process where nothing ran before it at that rate;
// compare builds as the minimum over interleaved runs of whole processes.
//
// - BM_FirstActivationClap (48 kHz, first): the wall time of `activate`;
//   `release_ms` is the wall time of the `deactivate` and `destroy` that
//   follow at once (the host's window waits for both).
// - BM_LaterActivationClap (48 kHz): another instance once the voice of the
//   rate is built (an offline activation waits for it first); the wall time of
//   `activate`, and `release_ms` as above.
// - BM_LaterActivationPolyUltraClap: the same, the instance set to POLY and
//   QUALITY ULTRA first (its activation starts a worker pool).
// - BM_HeldNoteClap (44.1 kHz, built by nothing before it): a fresh instance
//   activated in real time, A4 pressed in its first block and held, blocks of
//   512 paced in real time; the wall time from the first block until a block
//   sounds (`blocks` counts the silent ones). An error when 5 s pass silent.
//
// ZT41_CLAP names another module file to measure.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "hostwire/wrapper/clap/abi.hpp"

namespace {

namespace ext = hostwire::wrapper::clap;
using Clock = std::chrono::steady_clock;

// A host that offers no extension and ignores every request.
const clap_host_t HOST{ext::VERSION,
                       nullptr,
                       "bench_activation",
                       "ZT-41 tools",
                       "",
                       "1",
                       [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                       [](const clap_host_t*) {},
                       [](const clap_host_t*) {},
                       [](const clap_host_t*) {}};

// The module's plug-in factory, loaded once per process (never unloaded:
// its threads may outlive a benchmark).
const clap_plugin_factory_t* factory() {
  static const clap_plugin_factory_t* f = [] () -> const clap_plugin_factory_t* {
    const char* env = std::getenv("ZT41_CLAP");
    const std::string path = env != nullptr && *env != '\0' ? env : ZT41_CLAP_PATH;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    if (entry == nullptr || !entry->init(path.c_str())) return nullptr;
    return static_cast<const clap_plugin_factory_t*>(entry->get_factory("clap.plugin-factory"));
  }();
  return f;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A created and initialised instance, or null.
const clap_plugin_t* instance() {
  const clap_plugin_factory_t* f = factory();
  if (f == nullptr) return nullptr;
  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  const clap_plugin_t* p = f->create_plugin(f, &HOST, d->id);
  if (p != nullptr && !p->init(p)) {
    p->destroy(p);
    return nullptr;
  }
  return p;
}

// An offline instance activated at `rate` and released: its activation waits
// until the voice of the rate is built.
bool build_offline(double rate) {
  const clap_plugin_t* p = instance();
  if (p == nullptr) return false;
  const auto* render = static_cast<const clap_plugin_render_t*>(p->get_extension(p, ext::EXT_RENDER.data()));
  const bool ok = render != nullptr && render->set(p, ext::RENDER_OFFLINE) && p->activate(p, rate, 1, 512);
  if (ok) p->deactivate(p);
  p->destroy(p);
  return ok;
}

// Sets parameters by name (plain values) through the params extension's flush.
bool set_params(const clap_plugin_t* p, std::initializer_list<std::pair<const char*, double>> values) {
  const auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, ext::EXT_PARAMS.data()));
  if (params == nullptr) return false;
  std::vector<clap_event_param_value_t> events;
  for (const auto& [name, value] : values) {
    for (std::uint32_t i = 0; i < params->count(p); ++i) {
      clap_param_info_t info{};
      if (!params->get_info(p, i, &info) || std::string(info.name) != name) continue;
      clap_event_param_value_t e{};
      e.header = clap_event_header_t{sizeof e, 0, 0, 5 /* param value */, 0};
      e.param_id = info.id;
      e.note_id = -1;
      e.port_index = e.channel = e.key = -1;
      e.value = value;
      events.push_back(e);
    }
  }
  if (events.size() != values.size()) return false;
  clap_input_events_t in{&events,
                         [](const clap_input_events_t* l) -> std::uint32_t {
                           return static_cast<std::uint32_t>(static_cast<const std::vector<clap_event_param_value_t>*>(l->ctx)->size());
                         },
                         [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                           return &(*static_cast<const std::vector<clap_event_param_value_t>*>(l->ctx))[i].header;
                         }};
  const clap_output_events_t out{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
  params->flush(p, &in, &out);
  return true;
}

// One instance created, initialised, activated at 48 kHz (blocks 1..512),
// deactivated and destroyed; the iteration time is the activation's. With
// `poly_ultra` the instance plays POLY at QUALITY ULTRA (a worker pool, and
// split voices where the machine has the cores).
void activation(benchmark::State& state, bool poly_ultra = false) {
  for (auto _ : state) {
    const clap_plugin_t* p = instance();
    if (p == nullptr) {
      state.SkipWithError("no instance");
      return;
    }
    if (poly_ultra && !set_params(p, {{"Poly", 1.0}, {"Quality", 2.0}})) {
      p->destroy(p);
      state.SkipWithError("no POLY or QUALITY parameter");
      return;
    }
    const auto t0 = Clock::now();
    const bool ok = p->activate(p, 48000.0, 1, 512);
    const auto t1 = Clock::now();
    if (ok) p->deactivate(p);
    p->destroy(p);
    const auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("activation refused");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["activate_ms"] = ms(t1 - t0);
    state.counters["release_ms"] = ms(t2 - t1);
  }
}

// Registered first: the first activation of the process.
void BM_FirstActivationClap(benchmark::State& state) { activation(state); }
BENCHMARK(BM_FirstActivationClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Another instance once the voice of the rate is built in the process.
void BM_LaterActivationClap(benchmark::State& state) {
  if (!build_offline(48000.0)) {
    state.SkipWithError("the offline activation was refused");
    return;
  }
  activation(state);
}
BENCHMARK(BM_LaterActivationClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same at POLY and QUALITY ULTRA, with a pool of workers to start.
void BM_LaterActivationPolyUltraClap(benchmark::State& state) {
  if (!build_offline(48000.0)) {
    state.SkipWithError("the offline activation was refused");
    return;
  }
  activation(state, true);
}
BENCHMARK(BM_LaterActivationPolyUltraClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// An input event list of at most one event.
struct Events {
  clap_event_note_t note{};
  bool has = false;
  clap_input_events_t list{this,
                           [](const clap_input_events_t* l) -> std::uint32_t {
                             return static_cast<const Events*>(l->ctx)->has ? 1 : 0;
                           },
                           [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                             const auto* self = static_cast<const Events*>(l->ctx);
                             return self->has && i == 0 ? &self->note.header : nullptr;
                           }};
};
const clap_output_events_t NO_OUTPUT{nullptr,
                                     [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};

void BM_HeldNoteClap(benchmark::State& state) {
  constexpr double RATE = 44100.0;
  constexpr std::uint32_t BLOCK = 512;
  for (auto _ : state) {
    const clap_plugin_t* p = instance();
    if (p == nullptr || !p->activate(p, RATE, 1, BLOCK) || !p->start_processing(p)) {
      if (p != nullptr) p->destroy(p);
      state.SkipWithError("no active instance");
      return;
    }
    std::vector<float> left(BLOCK), right(BLOCK);
    float* channels[2]{left.data(), right.data()};
    clap_audio_buffer_t bus{channels, nullptr, 2, 0, 0};
    Events events;
    events.note.header = clap_event_header_t{sizeof(clap_event_note_t), 0, 0, 0 /* note on */, 0};
    events.note.note_id = -1;
    events.note.channel = 0;
    events.note.key = 69;
    events.note.velocity = 0.8;
    events.has = true;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BLOCK / RATE));
    const auto t0 = Clock::now();
    auto due = t0;
    bool sounded = false;
    std::int64_t silent = 0;
    for (std::int64_t b = 0; Clock::now() - t0 < std::chrono::seconds(5); ++b) {
      clap_process_t proc{};
      proc.steady_time = b * BLOCK;
      proc.frames_count = BLOCK;
      proc.audio_outputs = &bus;
      proc.audio_outputs_count = 1;
      proc.in_events = &events.list;
      proc.out_events = &NO_OUTPUT;
      p->process(p, &proc);
      events.has = false;
      for (float v : left) sounded = sounded || (std::isfinite(v) && v != 0.0f);
      if (sounded) break;
      ++silent;
      due += period;
      std::this_thread::sleep_until(due);
    }
    const auto t1 = Clock::now();
    p->stop_processing(p);
    p->deactivate(p);
    p->destroy(p);
    if (!sounded) {
      state.SkipWithError("the held note stayed silent for 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["held_note_ms"] = ms(t1 - t0);
    state.counters["blocks"] = static_cast<double>(silent);
  }
}
BENCHMARK(BM_HeldNoteClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
