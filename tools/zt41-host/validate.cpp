// zt41-host validate: the checks a module must pass, each reported on one line.
#include "commands.hpp"
#include "expected_log.hpp"
#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string_view>

namespace zt41_host {
namespace {

namespace ext = hostwire::wrapper::clap;

// A result without channels or without frames counts as finite, so the empty blocks of random_run
// pass.
bool all_finite(const BlockResult& r) {
  for (const auto& ch : r.out)
    for (float s : ch)
      if (!std::isfinite(s)) return false;
  return true;
}

void entry_points(const Module& m, Report& r) {
  const auto& e = m.entry();
  r.check(e.clap_version.major == 1 && e.clap_version.minor == 2 && e.clap_version.revision == 2, "entry version 1.2.2");
  r.check(e.init(m.path().c_str()), "a repeated entry init returns true");
  // Its deinit, as a host pairs them: the module's end stays with the first.
  e.deinit();
  // The factory must be the same object the module handle holds. The ids one letter longer and one
  // letter shorter catch a comparison that looks only at a common prefix.
  r.check(e.get_factory("clap.plugin-factory") == &m.factory(), "the factory for its exact id");
  r.check(e.get_factory("clap.plugin-factoryx") == nullptr, "no factory for a lengthened id");
  r.check(e.get_factory("clap.plugin-factor") == nullptr, "no factory for a shortened id");
  r.check(e.get_factory(nullptr) == nullptr, "no factory for a null id");
  const auto& f = m.factory();
  r.check(f.get_plugin_count(&f) == 1, "one plug-in");
  r.check(f.get_plugin_descriptor(&f, 1) == nullptr, "no descriptor at index 1");
  const auto& d = m.descriptor();
  r.check(d.id && d.name && *d.id && *d.name, "descriptor id and name");
  // A host of its own, so that its list of calls holds nothing but what the two refused creations
  // below may have done.
  Host host;
  r.check(f.create_plugin(&f, host.record(), nullptr) == nullptr, "no instance for a null id");
  const std::string longer = std::string(d.id) + "x";
  r.check(f.create_plugin(&f, host.record(), longer.c_str()) == nullptr, "no instance for a lengthened id");
  r.check(host.calls().empty(), "creation refused without calling the host");
  r.pass("entry points and factory");
}

// The round trip compares texts and not values, because a text may be rounded: 0.3333 shown as
// "0.33" is read as 0.33, which must show "0.33" again. An unknown id must be refused by both
// getters at the end.
void value_texts(Instance& in, Report& r) {
  const auto* p = in.params();
  r.check(p != nullptr, "clap.params offered");
  if (p == nullptr) return;
  for (const auto& info : in.param_infos()) {
    const bool stepped = (info.flags & ext::PARAM_IS_STEPPED) != 0;
    std::vector<double> values;
    // A stepped parameter with a range of up to 64 is tried at each step, at most 65 values. The
    // others are tried at five points: a range of -24 to 24 at -24, -12, 0, 12 and 24.
    if (stepped && info.max_value - info.min_value <= 64)
      for (double v = info.min_value; v <= info.max_value; v += 1.0) values.push_back(v);
    else
      for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) values.push_back(info.min_value + t * (info.max_value - info.min_value));
    for (double v : values) {
      char text[256], again[256];
      const std::string what = std::string(info.name) + " at " + std::to_string(v);
      if (!p->value_to_text(in.plugin(), info.id, v, text, sizeof text)) {
        r.check(false, what + ": value_to_text");
        continue;
      }
      // Starts as NaN, so a plug-in that returns true without writing a value fails the range
      // check below.
      double parsed = std::nan("");
      if (!p->text_to_value(in.plugin(), info.id, text, &parsed)) {
        r.check(false, what + ": text_to_value of \"" + text + "\"");
        continue;
      }
      r.check(std::isfinite(parsed) && parsed >= info.min_value - 1e-9 && parsed <= info.max_value + 1e-9,
              what + ": parsed value in range");
      r.check(p->value_to_text(in.plugin(), info.id, parsed, again, sizeof again) && std::strcmp(text, again) == 0,
              what + ": \"" + text + "\" reads back as itself");
    }
  }
  double v = 0;
  char text[8];
  r.check(!p->get_value(in.plugin(), 0x7FFFFFF0u, &v), "get_value of an unknown id is false");
  r.check(!p->value_to_text(in.plugin(), 0x7FFFFFF0u, 0.0, text, sizeof text), "value_to_text of an unknown id is false");
  r.pass("value and text round trips of every parameter");
}

void states(Module& m, Report& r) {
  Host host;
  Instance a(m, host);
  const auto base = a.save();
  r.check(base.has_value(), "save");
  if (!base) return;
  // A CLAP stream may take or give fewer bytes than asked, so the plug-in has to carry on after a
  // short write here and a short read in the loop below.
  for (std::uint64_t step : {1u, 3u}) {
    const auto s = a.save(step);
    r.check(s && *s == *base, "save through " + std::to_string(step) + "-byte writes");
  }
  for (std::uint64_t step : {1u, 3u, 0u}) {
    Host h;
    Instance b(m, h);
    const bool loaded = b.load(*base, step, step == 0 ? 12345 : 0);
    r.check(loaded, "load through " + (step ? std::to_string(step) + "-byte" : std::string("random-size")) + " reads");
    const auto again = b.save();
    r.check(again && *again == *base, "the loaded state saves the same bytes");
  }
  // A stream ending inside the length or inside the body: false, nothing changed.
  Host h;
  Instance b(m, h);
  const auto before = b.save();
  {
    // Streams refused on purpose: their refusals are the check's.
    const ExpectedLog refusals{"Saved state refused"};
    // The cuts end the stream at once, inside the first 8 bytes, right after them, in the middle
    // and one byte before the end. One instance takes them in turn and is compared with its state
    // from before the first, so a change left behind by a refused stream shows up.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, base->size() / 2, base->size() - 1}) {
      std::vector<std::uint8_t> shortened(base->begin(), base->begin() + static_cast<std::ptrdiff_t>(cut));
      r.check(!b.load(shortened), "a stream ending at byte " + std::to_string(cut) + " is refused");
      r.check(b.save() == before, "a refused stream changes nothing (cut at " + std::to_string(cut) + ")");
    }
    std::vector<std::uint8_t> junk(*base);
    junk[8] = '[';
    r.check(!b.load(junk), "a body that is not a state is refused");
  }
  r.pass("state reproducibility and short streams");
}

// Random blocks with notes and parameter changes; returns the concatenated output.
std::vector<float> random_run(Instance& in, std::uint32_t seed, Report& r, const std::vector<clap_param_info_t>& infos) {
  std::vector<float> all;
  // The same seed gives the same run: the standard fixes the sequence of mt19937, and the numbers
  // are formed with % instead of a distribution, whose results may differ between libraries. Each
  // statement below draws at most once, so the order of draws is defined. Adding or moving a draw
  // changes the run that follows it.
  std::mt19937 rng(seed);
  bool finite = true, errors = false;
  in.host().on_audio_thread(in.plugin(), [&] {
    for (int b = 0; b < 60; ++b) {
      std::uint32_t frames = 0;
      switch (rng() % 4) {
      case 0: frames = 0; break;
      case 1: frames = 1; break;
      case 2: frames = in.max_block(); break;
      default: frames = static_cast<std::uint32_t>(rng() % in.max_block()) + 1; break;
      }
      std::vector<Event> events;
      const int n = static_cast<int>(rng() % 6);
      std::vector<std::uint32_t> times;
      // An empty block has no sample to choose, and % 0 would be undefined, so its events sit at
      // time 0. They are sorted afterwards because CLAP wants events in time order.
      for (int i = 0; i < n; ++i) times.push_back(frames ? static_cast<std::uint32_t>(rng() % frames) : 0);
      std::sort(times.begin(), times.end());
      for (std::uint32_t t : times) {
        if (rng() % 2 == 0 && !infos.empty()) {
          const auto& p = infos[rng() % infos.size()];
          // Dividing by 999 lets both ends come up: draw 0 gives the minimum and 999 the maximum,
          // and 500 in a range of 0 to 10 gives about 5.005.
          const double v = p.min_value + (p.max_value - p.min_value) * (rng() % 1000) / 999.0;
          events.push_back(Event::of(param_event(t, p.id, v)));
        } else {
          const auto type = rng() % 2 ? ext::EVENT_NOTE_ON : ext::EVENT_NOTE_OFF;
          events.push_back(Event::of(note_event(type, t, 0, static_cast<std::int16_t>(36 + rng() % 48), 0.9)));
        }
      }
      const auto res = process_block(in, frames, events);
      errors = errors || res.status == ext::PROCESS_ERROR;
      finite = finite && all_finite(res);
      for (const auto& ch : res.out) all.insert(all.end(), ch.begin(), ch.end());
    }
  });
  r.check(!errors, "no processing error");
  r.check(finite, "finite output");
  return all;
}

void processing(Module& m, Report& r) {
  std::vector<float> first, second;
  // Equal input includes the state: the second instance takes the first's
  // (a plug-in may draw per-instance values such as a noise seed).
  std::optional<std::vector<std::uint8_t>> state;
  // The optional tells the two runs apart: it is empty in the first, which saves, and filled in
  // the second, which loads. A failed save still fills it, with no bytes, so the second run goes
  // to the load branch regardless.
  for (auto* out : {&first, &second}) {
    Host host;
    Instance in(m, host);
    if (!state) {
      auto saved = in.save();
      r.check(saved.has_value(), "save the first instance's state");
      state = saved ? std::move(*saved) : std::vector<std::uint8_t>{};
    } else {
      r.check(in.load(*state), "the second instance loads the first's state");
    }
    // Equal output is promised for a bounce: in real time a plug-in may drop work that
    // misses its deadline on a busy machine, so both runs are offline where offered.
    in.offline();
    r.check(in.activate(48000.0, 1, 512), "activate at 48 kHz, blocks 1..512");
    *out = random_run(in, 2024, r, in.param_infos());
    r.check(host.violations().empty(), "host rules kept while processing");
  }
  r.check(first == second, "two runs with equal input give equal output");
  r.pass("out-of-place processing with random blocks, notes and changes");
}

// Asks only for no processing error and finite output; which notes sound is not checked. One
// instance takes the blocks in turn, so whatever an earlier one leaves behind, such as a held key,
// can still act in the next.
void inconsistent_events(Module& m, Report& r) {
  Host host;
  Instance in(m, host);
  r.check(in.activate(44100.0, 1, 256), "activate");
  bool finite = true, errors = false;
  in.host().on_audio_thread(in.plugin(), [&] {
    const auto run = [&](std::uint32_t frames, const std::vector<Event>& events) {
      const auto res = process_block(in, frames, events);
      errors = errors || res.status == ext::PROCESS_ERROR;
      finite = finite && all_finite(res);
    };
    run(64, {Event::of(note_event(ext::EVENT_NOTE_OFF, 0, 0, 60, 0.0))});  // orphan note-off
    run(64, {Event::of(note_event(ext::EVENT_NOTE_ON, 0, 0, 60, 1.0)), Event::of(note_event(ext::EVENT_NOTE_ON, 1, 0, 60, 1.0))});
    run(64, {Event::of(note_event(ext::EVENT_NOTE_ON, 50, 0, 61, 1.0)), Event::of(note_event(ext::EVENT_NOTE_ON, 10, 0, 62, 1.0)),
             Event::of(param_event(5, in.param_infos().empty() ? 0 : in.param_infos()[0].id, 0.0))});  // unsorted
    run(64, {Event::of(note_event(ext::EVENT_NOTE_ON, 1000, 0, 63, 1.0)), Event::of(param_event(4000, 0, 0.5))});  // late
    run(64, {Event::of(note_event(ext::EVENT_NOTE_ON, 3, -1, -1, 1.0)), Event::of(note_event(ext::EVENT_NOTE_OFF, 4, -1, -1, 0.0))});
    auto foreign = note_event(ext::EVENT_NOTE_ON, 2, 0, 64, 1.0);
    // The type is still that of a note-on, but it has this meaning only in the core event space,
    // number 0. A plug-in that looks at the type without the space would press key 64.
    foreign.header.space_id = 0x4D4B;
    run(64, {Event::of(foreign)});
    clap_event_midi_sysex_t sysex{};
    static const std::uint8_t bytes[1] = {0xF0};
    sysex.header = clap_event_header_t{sizeof sysex, 1, 0, ext::EVENT_MIDI_SYSEX, 0};
    sysex.buffer = bytes;
    sysex.size = 0;
    run(64, {Event::of(sysex)});
    auto odd_velocity = note_event(ext::EVENT_NOTE_ON, 0, 0, 65, std::numeric_limits<double>::quiet_NaN());
    run(64, {Event::of(odd_velocity)});
    clap_event_midi_t midi{};
    midi.header = clap_event_header_t{sizeof midi, 0, 0, ext::EVENT_MIDI, 0};
    // A pitch bend on the first channel. Joined as low plus 128 times high, the two bytes give 255
    // + 32640 = 32895, past the 14-bit top of 16383, so an unmasked value would run out of the
    // bend's range.
    midi.data[0] = 0xE0;
    midi.data[1] = 0xFF;
    midi.data[2] = 0xFF;  // data bytes above 127
    run(64, {Event::of(midi)});
  });
  r.check(!errors, "no processing error");
  r.check(finite, "finite output");
  r.pass("inconsistent events");
}

void parameter_fuzzing(Module& m, Report& r) {
  Host host;
  Instance in(m, host);
  r.check(in.activate(48000.0, 1, 128), "activate");
  const auto infos = in.param_infos();
  // Each value is sent in one block to the listed parameters together, to an unknown id and, as
  // modulation, to the first parameter. 1e-320 is subnormal, below the smallest normal double of
  // about 2.2e-308, and turns into 0 when narrowed to float.
  const double nasty[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -1e9, 1e9, 1e300, -0.5, 1e-320};
  bool finite = true;
  in.host().on_audio_thread(in.plugin(), [&] {
    for (double v : nasty) {
      std::vector<Event> events;
      for (const auto& p : infos) events.push_back(Event::of(param_event(0, p.id, v)));
      events.push_back(Event::of(param_event(0, 0x7FFFFFF0u, v)));  // unknown id
      auto mod = param_event(0, infos.empty() ? 0 : infos[0].id, v);
      mod.header.type = ext::EVENT_PARAM_MOD;
      events.push_back(Event::of(mod));
      finite = finite && all_finite(process_block(in, 32, events));
    }
  });
  r.check(finite, "finite output");
  for (const auto& p : infos) {
    double v = std::nan("");
    // The range test has no tolerance: a value outside the limits must have been clamped or
    // dropped by now, not just stored.
    r.check(in.params()->get_value(in.plugin(), p.id, &v) && std::isfinite(v) && v >= p.min_value && v <= p.max_value,
            std::string(p.name) + " stays finite and in range");
  }
  // The same values through the main-thread flush while inactive.
  in.deactivate();
  // CLAP lets flush run on the main thread only while the plug-in is inactive, so the deactivation
  // above has to stay ahead of it.
  std::vector<Event> events;
  for (const auto& p : infos) events.push_back(Event::of(param_event(0, p.id, std::numeric_limits<double>::infinity())));
  // The list's callbacks are plain function pointers, so the lambdas cannot capture and reach the
  // events through ctx. They hand out pointers into the vector, so it must not grow or go away
  // until flush returns.
  struct In {
    const std::vector<Event>* e;
  } ctx{&events};
  const clap_input_events_t list{&ctx,
                                 [](const clap_input_events_t* l) {
                                   return static_cast<std::uint32_t>(static_cast<const In*>(l->ctx)->e->size());
                                 },
                                 [](const clap_input_events_t* l, std::uint32_t i) -> const clap_event_header_t* {
                                   return &(*static_cast<const In*>(l->ctx)->e)[i].header();
                                 }};
  in.params()->flush(in.plugin(), &list, nullptr);
  for (const auto& p : infos) {
    double v = std::nan("");
    r.check(in.params()->get_value(in.plugin(), p.id, &v) && std::isfinite(v), std::string(p.name) + " after a flush");
  }
  r.pass("parameter fuzzing");
}

void activation_cycles(Module& m, Report& r) {
  Host host;
  Instance in(m, host);
  struct Setup {
    double rate;
    std::uint32_t min, max;
  };
  for (const Setup s : {Setup{44100, 1, 64}, Setup{96000, 32, 32}, Setup{22050, 1, 4096}, Setup{48000, 1, 512}}) {
    r.check(in.activate(s.rate, s.min, s.max), "activate at " + std::to_string(s.rate));
    bool finite = true;
    in.host().on_audio_thread(in.plugin(), [&] {
      finite = all_finite(process_block(in, s.max, {Event::of(note_event(ext::EVENT_NOTE_ON, 0, 0, 60, 1.0))}));
    });
    r.check(finite, "finite output after activation");
  }
  in.deactivate();
  // Called on the plug-in itself and after the deactivation, so that a refusal comes from the
  // arguments and not from the instance being active already.
  r.check(!in.plugin()->activate(in.plugin(), std::numeric_limits<double>::quiet_NaN(), 1, 512), "a NaN rate is refused");
  r.check(!in.plugin()->activate(in.plugin(), 48000.0, 64, 32), "a largest block below the smallest is refused");
  if (const auto* c = in.configs()) {
    // CLAP allows a change of layout only while inactive. Each turn therefore ends with a
    // deactivation, ahead of the next select and of the one after the loop, whose index, equal to
    // the count, is the first past the end.
    for (std::uint32_t i = 0; i < c->count(in.plugin()); ++i) {
      r.check(c->select(in.plugin(), i), "select layout " + std::to_string(i));
      r.check(in.activate(48000.0, 1, 256), "activate with layout " + std::to_string(i));
      bool finite = true;
      in.host().on_audio_thread(in.plugin(), [&] { finite = all_finite(process_block(in, 256, {})); });
      r.check(finite, "finite output with layout " + std::to_string(i));
      in.deactivate();
    }
    r.check(!c->select(in.plugin(), c->count(in.plugin())), "selecting past the layouts is refused");
  }
  r.check(host.violations().empty(), "host rules kept through activation cycles");
  for (const auto& v : host.violations()) std::cout << "     " << v << "\n";
  r.pass("activation cycles");
}

bool worker_left() {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), "bg-worker") != names.end();
}

} // namespace

int validate(const std::string& module_path, const std::vector<std::string>& known_failures) {
  Report r(known_failures);
  // Counted before the module is opened, so that a thread the module starts and leaves behind
  // shows as a surplus in load_cycles.
  const std::size_t threads_at_start = thread_count();
  {
    auto module = Module::open(module_path);
    if (!module) {
      std::cout << "FAIL " << module.error() << "\n";
      return 1;
    }
    entry_points(**module, r);
    {
      Host host;
      Instance in(**module, host);
      r.check(in.plugin() != nullptr, "an instance is created and initialised");
      if (in.plugin() == nullptr) return 1;
      value_texts(in, r);
    }
    states(**module, r);
    processing(**module, r);
    inconsistent_events(**module, r);
    parameter_fuzzing(**module, r);
    activation_cycles(**module, r);
    {
      // Calls out of order are made on purpose: their refusals are the check's.
      const ExpectedLog refusals{"process called while not active", "start_processing called before activate",
                                 "activate called while already active"};
      calling_order(**module, r);
    }
    bad_states(**module, r);
    text_rules(**module, r);
    // The last instance is gone: its background worker must stop.
    bool gone = false;
    // Looks up to 200 times, 10 ms apart, so about 2 seconds, and does not sleep if the worker has
    // already gone. This happens while the module is still loaded: a worker running on after an
    // unload would have lost its code.
    for (int i = 0; i < 200 && !(gone = !worker_left()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.check(gone, "no \"bg-worker\" thread after the last destroy");
    r.pass("teardown");
  }
  // Stands outside the scope above, so the handle held there is released before the cycles start.
  load_cycles(module_path, r, threads_at_start);
  if (r.known_failures() > 0) std::cout << "validate: " << r.known_failures() << " known failures\n";
  // Known failures are printed on their own line and do not affect the verdict or the exit status.
  std::cout << (r.failures() == 0 ? "validate: all checks passed\n" : "validate: " + std::to_string(r.failures()) + " failures\n");
  return r.failures() == 0 ? 0 : 1;
}

} // namespace zt41_host
