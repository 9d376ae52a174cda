// The first activation of the instrument in a process, through the CLAP
// entry as a host meets it: the module loaded with dlopen, an instance
// created and initialised, then `activate` at 48 kHz on the calling thread
// (the host's main thread). The iteration time is the wall time until
// `activate` returns: what the host's window waits for.
//
// Only the first activation of a process builds the voices, so each
// benchmark is one iteration on a fresh instance, and the first benchmark is
// the one that counts; compare builds as the minimum over interleaved runs
// of whole processes. The second is a new instance after the first was
// deactivated and destroyed at once (whatever the module kept from the
// first). ZT41_CLAP names another module file to measure.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// One instance created, initialised, activated at 48 kHz (blocks 1..512) and
// deactivated; the iteration time is the activation's.
void activation(benchmark::State& state) {
  const clap_plugin_factory_t* f = factory();
  if (f == nullptr) {
    state.SkipWithError("the CLAP module cannot be loaded");
    return;
  }
  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  for (auto _ : state) {
    const clap_plugin_t* p = f->create_plugin(f, &HOST, d->id);
    if (p == nullptr || !p->init(p)) {
      state.SkipWithError("no instance");
      return;
    }
    const auto t0 = Clock::now();
    const bool ok = p->activate(p, 48000.0, 1, 512);
    const auto t1 = Clock::now();
    if (ok) p->deactivate(p);
    p->destroy(p);
    if (!ok) {
      state.SkipWithError("activation refused");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["activate_ms"] = ms(t1 - t0);
  }
}

// Registered first: the first activation of the process.
void BM_FirstActivationClap(benchmark::State& state) { activation(state); }
BENCHMARK(BM_FirstActivationClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Another instance once the voice of the rate is built in the process.
void BM_LaterActivationClap(benchmark::State& state) { activation(state); }
BENCHMARK(BM_LaterActivationClap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
