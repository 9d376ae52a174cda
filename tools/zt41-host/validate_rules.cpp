// zt41-host validate: the checks of what a host may get wrong or push to the
// edge. Calls out of order must be refused without harm, a state the host
// hands over must be refused or applied within the parameters' ranges, value
// texts must read back, text buffers must be respected to the byte, and
// loading, playing and unloading the module many times must leave no thread
// and no memory behind.
#include "expected_log.hpp"
#include "host.hpp"
#include "report.hpp"
#include "threads.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace zt41_host {
namespace {

namespace ext = hostwire::wrapper::clap;

// A raw instance: created and initialised, nothing else; the tests of calling
// order drive it without the harness's bookkeeping.
struct Raw {
  Raw(Module& m, Host& host) {
    const auto& f = m.factory();
    plugin = f.create_plugin(&f, host.record(), m.descriptor().id);
    if (plugin != nullptr && !plugin->init(plugin)) {
      plugin->destroy(plugin);
      plugin = nullptr;
    }
  }
  ~Raw() {
    if (plugin != nullptr) plugin->destroy(plugin);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // One stereo block of 64 samples, outputs filled with 9 first; the status
  // and whether the outputs came back silent.
  std::pair<clap_process_status, bool> process() {
    std::vector<float> left(64, 9.0f), right(64, 9.0f);
    float* ch[2]{left.data(), right.data()};
    clap_audio_buffer_t out{ch, nullptr, 2, 0, 0};
    clap_process_t p{};
    p.steady_time = -1;
    p.frames_count = 64;
    p.audio_outputs = &out;
    p.audio_outputs_count = 1;
    const auto status = plugin->process(plugin, &p);
    const auto zero = [](float s) { return s == 0.0f; };
    return {status, std::all_of(left.begin(), left.end(), zero) && std::all_of(right.begin(), right.end(), zero)};
  }

  const clap_plugin_t* plugin = nullptr;
};

// Every parameter finite and inside its range.
bool values_in_range(const Instance& in, std::string* first_bad) {
  for (const auto& p : in.param_infos()) {
    double v = std::nan("");
    if (!in.params()->get_value(in.plugin(), p.id, &v) || !std::isfinite(v) || v < p.min_value || v > p.max_value) {
      if (first_bad) *first_bad = p.name;
      return false;
    }
  }
  return true;
}

// A CLAP state stream: the 64-bit little-endian length, then the body.
std::vector<std::uint8_t> framed(const std::string& body) {
  // Sized once and copied into: g++ 12 at -O2 warns falsely on a vector
  // insert after a fixed-size start.
  std::vector<std::uint8_t> out(8 + body.size());
  std::uint64_t n = body.size();
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

} // namespace

std::size_t thread_count() {
  std::set<std::string> ids = threads::ids();
  ids.erase(threads::sanitizer_thread());
  return ids.size();
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void calling_order(Module& m, Report& r) {
  Host host;
  {
    Raw a(m, host);
    r.check(a.plugin != nullptr, "an instance to call out of order");
    if (a.plugin == nullptr) return;
    const auto [before, silent_before] = a.process();
    r.check(before == ext::PROCESS_ERROR, "process before activate returns the error status");
    r.check(silent_before, "process before activate writes silence");
    r.check(!a.plugin->start_processing(a.plugin), "start_processing before activate is refused");
    r.check(a.plugin->activate(a.plugin, 48000.0, 1, 512), "activate after the refused calls");
    a.plugin->activate(a.plugin, 44100.0, 1, 256);  // twice: refused or applied, never fatal
    r.check(a.plugin->start_processing(a.plugin), "start_processing after activate");
    const auto [active, silent_active] = a.process();
    r.check(active != ext::PROCESS_ERROR, "process after a second activate still plays");
    a.plugin->stop_processing(a.plugin);
    a.plugin->deactivate(a.plugin);
    const auto [after, silent_after] = a.process();
    r.check(after == ext::PROCESS_ERROR, "process after deactivate returns the error status");
    r.check(silent_after, "process after deactivate writes silence");
    r.check(a.plugin->activate(a.plugin, 48000.0, 1, 512), "activate again after the refusals");
    a.plugin->deactivate(a.plugin);
    host.serve(a.plugin);
  }
  {
    // Destroy while processing: no stop_processing, no deactivate.
    Raw b(m, host);
    r.check(b.plugin != nullptr && b.plugin->activate(b.plugin, 48000.0, 1, 512) &&
                b.plugin->start_processing(b.plugin) && b.process().first != ext::PROCESS_ERROR,
            "an instance processing when it is destroyed");
  }
  r.pass("calling order: process, start and activate out of order, destroy while processing");
}

void bad_states(Module& m, Report& r) {
  Host host;
  Instance in(m, host);
  if (in.state() == nullptr || in.params() == nullptr) {
    r.check(false, "clap.state and clap.params offered");
    return;
  }
  const auto base = in.save();
  r.check(base.has_value() && base->size() > 8, "save");
  if (!base || base->size() <= 8) return;
  const std::string body(base->begin() + 8, base->end());

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool refused;  // must be refused (true), or may apply within range (false)
  };
  std::vector<Case> cases;
  std::mt19937 rng(41);
  std::vector<std::uint8_t> random(4096);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  cases.push_back({"random bytes", random, true});
  cases.push_back({"an empty stream", {}, true});
  std::vector<std::uint8_t> huge(8, 0xFF);
  huge[7] = 0x3F;  // about 4.6e18 bytes announced, a few delivered
  huge.insert(huge.end(), body.begin(), body.end());
  cases.push_back({"a huge length prefix", huge, true});
  cases.push_back({"10^6-deep nesting", framed(std::string(1000000, '[') + std::string(1000000, ']')), true});
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    auto wrong = doc, big = doc, negative = doc, future = doc, no_params = doc;
    if (doc.contains("params") && doc["params"].is_object()) {
      for (auto& [k, v] : wrong["params"].items()) v = "a text where a number belongs";
      for (auto& [k, v] : big["params"].items()) v = 1e300;
      for (auto& [k, v] : negative["params"].items()) v = -1e300;
      no_params["params"] = nlohmann::json::array({1, 2, 3});
    }
    future["version"] = "999.0.0";
    cases.push_back({"wrong value types", framed(wrong.dump()), false});
    cases.push_back({"values far above their range", framed(big.dump()), false});
    cases.push_back({"values far below their range", framed(negative.dump()), false});
    cases.push_back({"parameters of the wrong type", framed(no_params.dump()), false});
    cases.push_back({"a future version", framed(future.dump()), false});
  } else {
    r.check(false, "the saved state is a JSON object");
  }
  for (const auto& c : cases) {
    bool loaded = false;
    {
      // The bad states are given on purpose: their refusals are the check's.
      const ExpectedLog refusals{"Saved state refused", "Saved state: left out"};
      loaded = in.load(c.bytes);
    }
    if (c.refused) r.check(!loaded, "a state of " + c.name + " is refused");
    std::string bad;
    r.check(values_in_range(in, &bad), "after a state of " + c.name + ", " + bad + " is finite and in range");
    r.check(in.load(*base), "the good state loads after a state of " + c.name);
  }
  in.offline();
  r.check(in.activate(48000.0, 1, 256), "activate after the bad states");
  bool finite = true;
  in.host().on_audio_thread(in.plugin(), [&] {
    const auto res = process_block(in, 256, {Event::of(note_event(ext::EVENT_NOTE_ON, 0, 0, 60, 1.0))});
    for (const auto& ch : res.out)
      for (float s : ch) finite = finite && std::isfinite(s);
  });
  r.check(finite, "finite output after the bad states");
  r.pass("bad states: random bytes, empty, huge length, deep nesting, wrong types, out of range, future version");
}

void text_rules(Module& m, Report& r) {
  Host host;
  Instance in(m, host);
  const auto* p = in.params();
  if (p == nullptr) {
    r.check(false, "clap.params offered");
    return;
  }
  std::size_t continuous = 0;
  for (const auto& info : in.param_infos()) {
    const std::string name = info.name;
    // Value -> text -> value -> text over 1001 points of a continuous range.
    if ((info.flags & ext::PARAM_IS_STEPPED) == 0) {
      ++continuous;
      int failures = 0;
      for (int i = 0; i <= 1000 && failures < 3; ++i) {
        const double v = info.min_value + (info.max_value - info.min_value) * i / 1000.0;
        char text[256] = "", again[256] = "";
        double parsed = std::nan("");
        const bool ok = p->value_to_text(in.plugin(), info.id, v, text, sizeof text) &&
                        p->text_to_value(in.plugin(), info.id, text, &parsed) && std::isfinite(parsed) &&
                        parsed >= info.min_value && parsed <= info.max_value &&
                        p->value_to_text(in.plugin(), info.id, parsed, again, sizeof again) &&
                        std::strcmp(text, again) == 0;
        if (!ok) ++failures;
        r.check(ok, name + " at " + std::to_string(v) + ": \"" + text + "\" reads back as itself");
      }
    }
    // Garbage texts: refused, or read as a finite value in range.
    for (const char* garbage : {"", "abc", "nan", "inf", "-inf", "1e999", "-1e999", "0x", " "}) {
      double v = 0.5;
      if (p->text_to_value(in.plugin(), info.id, garbage, &v))
        r.check(std::isfinite(v) && v >= info.min_value && v <= info.max_value,
                name + ": the text \"" + garbage + "\" is refused or read in range");
    }
    // Buffers of capacity 0 to 4: nothing written past the capacity, and a
    // text that is written ends within it.
    for (std::uint32_t capacity = 0; capacity <= 4; ++capacity) {
      char buffer[64];
      std::memset(buffer, 0x5A, sizeof buffer);
      const bool ok = p->value_to_text(in.plugin(), info.id, info.default_value, buffer, capacity);
      bool untouched = true;
      for (std::size_t i = capacity; i < sizeof buffer; ++i) untouched = untouched && buffer[i] == 0x5A;
      r.check(untouched, name + ": a text buffer of capacity " + std::to_string(capacity) + " is not overrun");
      if (ok && capacity > 0)
        r.check(std::memchr(buffer, '\0', capacity) != nullptr,
                name + ": a text in a buffer of capacity " + std::to_string(capacity) + " is terminated");
    }
  }
  r.check(continuous > 0 || in.param_infos().empty(), "continuous parameters found for the 1001-point round trips");
  r.pass("value texts: 1001-point round trips, garbage texts, buffers of capacity 0-4");
}

void cycles_end(const std::function<void(bool, const std::string&)>& check, const std::string& face, int cycles,
                std::size_t threads_before, std::size_t resident_early) {
  // Threads an instance started may take a moment to end after its destroy.
  std::size_t threads_after = thread_count();
  for (int i = 0; i < 300 && threads_after > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads_after = thread_count();
  }
  check(threads_after <= threads_before, std::to_string(cycles) + " " + face +
                                             "load/activate/process/destroy/unload cycles end with " +
                                             std::to_string(threads_after) + " threads, started with " +
                                             std::to_string(threads_before));
  if (threads_after > threads_before)
    for (const auto& name : thread_names()) std::cout << "     thread \"" << name << "\"\n";
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine: resident memory
  // says nothing about leaks there (its leak check does).
  std::cout << "     resident memory not checked in a sanitizer build\n";
  (void)resident_early;
#else
  const std::size_t resident_late = resident_bytes();
  const std::size_t growth = resident_late > resident_early ? resident_late - resident_early : 0;
  check(growth < 32u << 20, "resident memory grows by " + std::to_string(growth >> 20) + " MiB from " + face +
                                "cycle 10 to cycle " + std::to_string(cycles) + " (under 32 MiB)");
  std::cout << "     resident memory " << (resident_early >> 10) << " KiB after cycle 10, " << (resident_late >> 10)
            << " KiB after cycle " << cycles << " (growth " << (growth >> 10) << " KiB)\n";
#endif
  // The figures, so a passing run shows what it measured.
  std::cout << "     threads " << threads_before << " at the start, " << threads_after << " after the last cycle\n";
}

void load_cycles(const std::string& path, Report& r, std::size_t threads_before) {
  constexpr int kCycles = 100;
  std::size_t resident_early = 0;
  bool all_ok = true;
  for (int i = 0; i < kCycles && all_ok; ++i) {
    auto module = Module::open(path);
    if (!module) {
      r.check(false, "cycle " + std::to_string(i) + ": " + module.error());
      return;
    }
    {
      Host host;
      Instance in(**module, host);
      all_ok = in.plugin() != nullptr && in.activate(48000.0, 1, 256);
      if (all_ok) {
        in.host().on_audio_thread(in.plugin(), [&] {
          process_block(in, 256, {Event::of(note_event(ext::EVENT_NOTE_ON, 0, 0, 60, 1.0))});
          for (int b = 0; b < 3; ++b) process_block(in, 256, {});
        });
      }
      r.check(all_ok, "cycle " + std::to_string(i) + ": create, activate and process");
    }
    if (i == 9) resident_early = resident_bytes();
  }
  cycles_end([&r](bool ok, const std::string& what) { r.check(ok, what); }, "", kCycles, threads_before, resident_early);
  r.pass("load, activate, process, destroy and unload " + std::to_string(kCycles) + " times");
}

} // namespace zt41_host
