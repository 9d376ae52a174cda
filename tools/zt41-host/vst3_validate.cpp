// zt41-host validate BUNDLE.vst3: opens the bundle's library as a VST3 host
// does (ModuleEntry with the dlopen handle, GetPluginFactory, ModuleExit),
// checks the factory and its class records, then drives one instance: buses,
// state through short writes and from an offset, value and text round trips
// over every id, random blocks with parameter changes, hidden MIDI ids, notes
// and note expressions, and the view with and without the host's run loop.
#include "commands.hpp"
#include "expected_log.hpp"
#include "report.hpp"
#include "vst3_host.hpp"
#include "vst3_instance.hpp"

#include "hostwire/wrapper/vst3/abi.hpp"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace zt41_host {
namespace {
using Instance = vst3_instance::Instance;
using vst3_instance::ask;
using vst3_instance::Bundle;
using vst3_instance::Buses;
using vst3_instance::create;
using vst3_instance::destroy;
using vst3_instance::id_of;
using vst3_instance::load;
using vst3_instance::state_of;

namespace abi = hostwire::wrapper::vst3::abi;

int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cout << "FAIL " << what << "\n";
  }
}


namespace host = zt41_host::vst3;

constexpr abi::ParamID kMidiCcStart = 0x7FFFF7E0u;



void check_state(Instance& in) {
  host::MemoryStream out;
  out.max_write = 3;
  check(in.component->getState(&out) == abi::kResultOk && !out.bytes.empty(), "getState through 3-byte writes");
  host::MemoryStream from_offset;
  // Sized once and copied into: g++ 12 at -O2 warns falsely on a vector
  // insert after a fixed-size start.
  from_offset.bytes.resize(4 + out.bytes.size());
  std::memcpy(from_offset.bytes.data(), "host", 4);
  std::copy(out.bytes.begin(), out.bytes.end(), from_offset.bytes.begin() + 4);
  from_offset.pos = 4;
  check(in.component->setState(&from_offset) == abi::kResultOk, "setState from a stream offset");
  host::MemoryStream again;
  check(in.component->getState(&again) == abi::kResultOk && again.bytes == out.bytes,
        "the state reads back as itself");
  const ExpectedLog refusals{"Saved state refused"};
  host::MemoryStream cut;
  cut.bytes.assign(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(out.bytes.size() / 2));
  check(in.component->setState(&cut) == abi::kResultFalse, "a truncated state is refused");
  check(in.component->setState(nullptr) == abi::kInvalidArgument, "setState(null) refused");
  check(out.refs == 1 && from_offset.refs == 1, "streams are not kept");
}

// Every plug-in parameter: a value's text parses back to a value with the
// same text; setParamNormalized is idempotent. Hidden ids have no text and
// answer the default they describe.
std::vector<abi::ParamID> check_values(Instance& in) {
  std::vector<abi::ParamID> ids;
  const abi::int32 count = in.controller->getParameterCount();
  check(count >= 2080, "getParameterCount includes the 2080 hidden MIDI parameters");
  const abi::int32 n = count - 2080;
  for (abi::int32 i = 0; i < count; ++i) {
    abi::ParameterInfo info{};
    if (in.controller->getParameterInfo(i, info) != abi::kResultOk) {
      check(false, "getParameterInfo(" + std::to_string(i) + ")");
      continue;
    }
    if (i >= n) {
      abi::String128 text{};
      if (info.id != kMidiCcStart + static_cast<abi::ParamID>(i - n) || info.flags != (abi::kIsReadOnly | abi::kIsHidden) ||
          in.controller->getParamStringByValue(info.id, 0.5, text) != abi::kInvalidArgument ||
          in.controller->getParamNormalized(info.id) != info.defaultNormalizedValue)
        check(false, "hidden parameter " + std::to_string(i - n));
      continue;
    }
    ids.push_back(info.id);
    for (const double v : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
      abi::String128 text{}, back{};
      abi::ParamValue parsed = -1.0;
      const std::string what = "parameter " + std::to_string(info.id) + " at " + std::to_string(v);
      if (in.controller->getParamStringByValue(info.id, v, text) != abi::kResultOk) {
        check(false, what + ": getParamStringByValue");
        continue;
      }
      if (in.controller->getParamValueByString(info.id, text, parsed) != abi::kResultOk) {
        check(false, what + ": getParamValueByString");
        continue;
      }
      check(in.controller->getParamStringByValue(info.id, parsed, back) == abi::kResultOk &&
                std::u16string(text) == std::u16string(back),
            what + ": the text reads back as itself");
      check(in.controller->setParamNormalized(info.id, v) == abi::kResultOk, what + ": setParamNormalized");
      const double got = in.controller->getParamNormalized(info.id);
      in.controller->setParamNormalized(info.id, got);
      check(in.controller->getParamNormalized(info.id) == got, what + ": a value read back sets itself");
    }
    abi::ParameterInfo reset{};
    in.controller->getParameterInfo(i, reset);
    in.controller->setParamNormalized(info.id, reset.defaultNormalizedValue);
  }
  abi::ParameterInfo info{};
  check(in.controller->getParameterInfo(count, info) == abi::kInvalidArgument, "getParameterInfo past the end refused");
  abi::ParamID mapped = 0;
  check(in.mapping->getMidiControllerAssignment(0, 2, 7, mapped) == abi::kResultOk && mapped == kMidiCcStart + 267,
        "MIDI mapping of channel 3 CC 7");
  check(in.mapping->getMidiControllerAssignment(0, 16, 7, mapped) == abi::kResultFalse, "MIDI channel 17 refused");
  check(in.notes->getNoteExpressionCount(0, 0) == 6, "six note expressions");
  return ids;
}

// Random blocks with parameter changes (plug-in and hidden MIDI ids), notes
// and note expressions; every answer is kResultOk and every sample finite.
void check_process(Instance& in, const std::vector<abi::ParamID>& ids) {
  Buses buses(in, 512);

  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, 512, 48000.0};
  check(in.processor->setupProcessing(setup) == abi::kResultOk, "setupProcessing");
  check(in.component->setActive(true) == abi::kResultOk, "setActive(true)");
  check(in.processor->setProcessing(true) == abi::kResultOk, "setProcessing(true)");
  std::mt19937 rng(2024);
  bool finite = true, ok = true;
  std::vector<abi::int32> notes;
  abi::int32 next_note = 1;
  for (int block = 0; block < 200; ++block) {
    const auto samples = static_cast<abi::int32>(rng() % 512 + 1);
    host::ParamChanges changes, out_changes;
    host::EventList events;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      const bool hidden = ids.empty() || rng() % 3 == 0;
      const abi::ParamID id =
          hidden ? kMidiCcStart + static_cast<abi::ParamID>(rng() % 2080) : ids[rng() % ids.size()];
      changes.add(id).points.push_back({static_cast<abi::int32>(rng() % static_cast<unsigned>(samples)),
                                         static_cast<double>(rng() % 1001) / 1000.0});
    }
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      const auto at = static_cast<abi::int32>(rng() % static_cast<unsigned>(samples));
      if (notes.empty() || rng() % 2 == 0) {
        notes.push_back(next_note);
        events.events.push_back(host::EventList::note_on(at, static_cast<abi::int16>(36 + rng() % 48), next_note++));
      } else if (rng() % 2 == 0) {
        events.events.push_back(host::EventList::expression(at, static_cast<abi::NoteExpressionTypeID>(rng() % 7),
                                                            notes[rng() % notes.size()],
                                                            static_cast<double>(rng() % 1001) / 1000.0));
      } else {
        abi::Event off{};
        off.sampleOffset = at;
        off.type = abi::kNoteOffEvent;
        off.noteOff = abi::NoteOffEvent{0, 60, 0.5f, notes.back(), 0.0f};
        notes.pop_back();
        events.events.push_back(off);
      }
    }
    std::sort(events.events.begin(), events.events.end(),
              [](const abi::Event& a, const abi::Event& b) { return a.sampleOffset < b.sampleOffset; });
    abi::ProcessData data = buses.data(abi::kRealtime, samples, changes, out_changes, events);
    ok = ok && in.processor->process(data) == abi::kResultOk;
    for (const auto& bus : buses.out_mem)
      for (const auto& channel : bus)
        for (abi::int32 s = 0; s < samples; ++s) finite = finite && std::isfinite(channel[static_cast<std::size_t>(s)]);
  }
  check(ok, "200 random blocks answer kResultOk");
  check(finite, "every output sample is finite");
  check(in.processor->setProcessing(false) == abi::kResultOk, "setProcessing(false)");
  check(in.component->setActive(false) == abi::kResultOk, "setActive(false)");
}

// The view: sizes, attached/removed and setFrame, with and without a run loop.
void check_view(Instance& in) {
  abi::IPlugView* view = in.controller->createView("editor");
  if (view == nullptr) return;  // a plug-in without an editor has no view
  check(view->isPlatformTypeSupported("X11EmbedWindowID") == abi::kResultTrue, "the view takes X11 windows");
  check(view->isPlatformTypeSupported("HWND") == abi::kResultFalse, "the view refuses HWND");
  for (const bool run_loop : {true, false}) {
    const std::string with = run_loop ? " (with a run loop)" : " (without a run loop)";
    host::HostFrame frame;
    frame.offers_run_loop = run_loop;
    check(view->setFrame(&frame) == abi::kResultOk, "setFrame" + with);
    check((frame.handler != nullptr) == run_loop, "a descriptor handler exactly when a run loop is offered" + with);
    abi::ViewRect rect{};
    check(view->getSize(&rect) == abi::kResultOk && rect.right > 0 && rect.bottom > 0, "getSize" + with);
    check(view->onSize(&rect) == abi::kResultOk, "onSize with the view's own size" + with);
    // No window is given: an editor that makes real windows refuses to be
    // attached (the host then shows none), one that makes none may take it.
    const abi::tresult attached = view->attached(nullptr, "X11EmbedWindowID");
    check(attached == abi::kResultOk || attached == abi::kResultFalse, "attached" + with);
    if (attached == abi::kResultOk) {
      check(view->attached(nullptr, "X11EmbedWindowID") == abi::kResultFalse, "a second attached refused" + with);
      // A value change with the window open notifies the editor (on this
      // thread, the instance's main thread).
      abi::ParameterInfo first{};
      if (in.controller->getParameterInfo(0, first) == abi::kResultOk)
        check(in.controller->setParamNormalized(first.id, 0.5) != abi::kNotImplemented,
              "a value change with the view open" + with);
      if (run_loop) frame.pump(10);
      check(view->removed() == abi::kResultOk, "removed" + with);
    }
    check(view->removed() == abi::kResultFalse, "a removed with nothing attached refused" + with);
    check(view->setFrame(nullptr) == abi::kResultOk, "setFrame(null)" + with);
    check(frame.handler == nullptr && (!run_loop || frame.fd_open_at_unregister),
          "the handler leaves the run loop before its descriptor closes" + with);
    check(frame.refs == 1, "the frame is released" + with);
  }
  check(view->release() == 0, "the view is freed by its last release");
}

void check_instance(abi::IPluginFactory* f, const char* cid) {
  void* obj = nullptr;
  if (f->createInstance(cid, id_of(abi::IComponent_iid), &obj) != abi::kResultOk || obj == nullptr) {
    check(false, "createInstance gives the component");
    return;
  }
  Instance in = vst3_instance::interfaces_of(static_cast<abi::IComponent*>(obj));
  check(in.complete(), "the instance answers all its interfaces");
  if (!in.complete()) {
    in.release_all();
    return;
  }
  host::RecordingHandler handler;
  check(in.component->initialize(nullptr) == abi::kResultOk && in.controller->initialize(nullptr) == abi::kResultOk,
        "initialize");
  check(in.controller->setComponentHandler(&handler) == abi::kResultOk && handler.refs == 2,
        "setComponentHandler holds the handler");
  check(in.component->getBusCount(abi::kEvent, abi::kInput) == 1, "one event input bus");
  check(in.component->getBusCount(abi::kAudio, abi::kOutput) >= 1, "an audio output bus");
  check_state(in);
  const auto ids = check_values(in);
  check_process(in, ids);
  check_view(in);
  check(in.controller->setComponentHandler(nullptr) == abi::kResultOk && handler.refs == 1,
        "setComponentHandler(null) releases the handler");
  check(in.component->terminate() == abi::kResultOk && in.controller->terminate() == abi::kResultOk, "terminate");
  check(in.release_all() == 0, "the instance is freed by its last release");
}

void check_factory(abi::IPluginFactory* f) {
  void* obj = nullptr;
  check(f->queryInterface(id_of(abi::IPluginFactory3_iid), &obj) == abi::kResultOk && obj == f,
        "the factory answers IPluginFactory3 with its own table");
  if (obj != nullptr) check(f->release() == 1, "queryInterface added one reference");
  obj = f;
  check(f->queryInterface(id_of(abi::IComponent_iid), &obj) == abi::kNoInterface && obj == nullptr,
        "the factory refuses a foreign id with null");
  auto* f3 = static_cast<abi::IPluginFactory3*>(f);

  abi::PFactoryInfo fi{};
  check(f->getFactoryInfo(&fi) == abi::kResultOk, "getFactoryInfo");
  check(fi.flags == abi::kUnicode, "factory flags kUnicode");
  check(fi.vendor[sizeof fi.vendor - 1] == 0 && fi.email[sizeof fi.email - 1] == 0, "factory texts terminated");
  check(f->getFactoryInfo(nullptr) == abi::kInvalidArgument, "getFactoryInfo(null) refused");
  check(f->countClasses() == 1, "one class");

  abi::PClassInfo c1{};
  abi::PClassInfo2 c2{};
  abi::PClassInfoW cw{};
  check(f->getClassInfo(0, &c1) == abi::kResultOk, "getClassInfo(0)");
  check(f3->getClassInfo2(0, &c2) == abi::kResultOk, "getClassInfo2(0)");
  check(f3->getClassInfoUnicode(0, &cw) == abi::kResultOk, "getClassInfoUnicode(0)");
  check(f->getClassInfo(1, &c1) == abi::kInvalidArgument && f3->getClassInfo2(1, &c2) == abi::kInvalidArgument &&
            f3->getClassInfoUnicode(1, &cw) == abi::kInvalidArgument,
        "index 1 refused");
  check(std::strcmp(c1.category, "Audio Module Class") == 0 && c1.cardinality == abi::kManyInstances,
        "class category and cardinality");
  check(std::memcmp(c1.cid, c2.cid, 16) == 0 && std::memcmp(c1.cid, cw.cid, 16) == 0, "one class id in all records");
  check(c2.classFlags == abi::kSimpleModeSupported && std::strcmp(c2.sdkVersion, "VST 3.6.14") == 0,
        "class flags and SDK version");
  check(std::strcmp(c1.name, c2.name) == 0 && c1.name[0] != 0, "class name");
  check(std::u16string(cw.sdkVersion) == u"VST 3.6.14", "UTF-16 SDK version");
  check(f3->setHostContext(nullptr) == abi::kResultOk, "setHostContext");

  char foreign[16];
  std::memcpy(foreign, c1.cid, 16);
  foreign[15] ^= 1;
  obj = f;
  check(f->createInstance(foreign, id_of(abi::IComponent_iid), &obj) == abi::kInvalidArgument && obj == nullptr,
        "createInstance refuses a foreign class id");
  check(f->createInstance(nullptr, id_of(abi::IComponent_iid), &obj) == abi::kInvalidArgument,
        "createInstance refuses a null class id");
  check(f->createInstance(c1.cid, id_of(abi::IComponent_iid), nullptr) == abi::kInvalidArgument,
        "createInstance refuses a null out pointer");
}

} // namespace

bool is_vst3_bundle(const std::string& path) {
  return std::filesystem::path(path).extension() == ".vst3";
}

namespace {


// Plays the same notes into an instance, offline (a bounce, so no work is
// dropped at a deadline), and returns its first output bus; nullopt when a
// call is refused. `setup_mode` is the mode setupProcessing announces; each
// process call says `call_mode` (a host may bounce without a new setup).
std::optional<std::vector<float>> play(Instance& in, int blocks, abi::int32 setup_mode = abi::kOffline,
                                       abi::int32 call_mode = abi::kOffline) {
  constexpr abi::int32 kBlock = 256;
  abi::ProcessSetup setup{setup_mode, abi::kSample32, kBlock, 48000.0};
  if (in.processor->setupProcessing(setup) != abi::kResultOk || in.component->setActive(true) != abi::kResultOk ||
      in.processor->setProcessing(true) != abi::kResultOk)
    return std::nullopt;
  Buses buses(in, kBlock);
  std::vector<float> result;
  bool ok = true;
  for (int block = 0; block < blocks; ++block) {
    host::ParamChanges changes, out_changes;
    host::EventList events;
    const auto pitch = static_cast<abi::int16>(48 + block);
    if (block % 4 == 0) events.events.push_back(host::EventList::note_on(3, pitch, block + 1, 0.7f));
    if (block % 4 == 2) {
      abi::Event off{};
      off.sampleOffset = 7;
      off.type = abi::kNoteOffEvent;
      off.noteOff = abi::NoteOffEvent{0, static_cast<abi::int16>(pitch - 2), 0.0f, block - 1, 0.0f};
      events.events.push_back(off);
    }
    abi::ProcessData data = buses.data(call_mode, kBlock, changes, out_changes, events);
    ok = ok && in.processor->process(data) == abi::kResultOk;
    if (!buses.out_mem.empty())
      for (const auto& channel : buses.out_mem[0]) result.insert(result.end(), channel.begin(), channel.end());
  }
  ok = in.processor->setProcessing(false) == abi::kResultOk && ok;
  ok = in.component->setActive(false) == abi::kResultOk && ok;
  if (!ok) return std::nullopt;
  return result;
}

// Process calls flagged offline in ProcessData after a real-time setup play
// the bits of a render set up offline: the per-call flag is what a host's
// bounce says, and an offline call never drops work at a deadline.
void check_offline_calls(abi::IPluginFactory* f) {
  Instance a = create(f), b = create(f), c = create(f);
  if (!a.complete() || !b.complete() || !c.complete()) {
    check(false, "three instances for the offline process calls");
  } else {
    // Equal input includes the state (an instance may draw its own noise seed).
    const auto saved = state_of(a);
    check(saved && load(b, *saved) && load(c, *saved), "the instances share one state");
    const auto reference = play(a, 24, abi::kOffline, abi::kOffline);
    const auto flagged = play(b, 24, abi::kRealtime, abi::kOffline);
    const auto flagged_again = play(c, 24, abi::kRealtime, abi::kOffline);
    check(reference && flagged && flagged_again, "offline process calls answer kResultOk");
    check(reference && flagged && *reference == *flagged,
          "process calls flagged offline after a real-time setup equal an offline render bit for bit");
    check(flagged && flagged_again && *flagged == *flagged_again, "two renders flagged offline are equal");
  }
  for (Instance* in : {&a, &b, &c})
    if (in->complete()) destroy(*in);
}

// Sets `a` up for real-time blocks of `block` samples at 48 kHz, activates
// it, starts processing and lays out its buffers; whether every call agreed.
bool start_realtime(Instance& a, abi::int32 block, std::optional<Buses>& buses) {
  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, block, 48000.0};
  const bool ok = a.processor->setupProcessing(setup) == abi::kResultOk &&
                  a.component->setActive(true) == abi::kResultOk && a.processor->setProcessing(true) == abi::kResultOk;
  buses.emplace(a, static_cast<std::size_t>(block));
  return ok;
}

// A host's way of saving right after a value change (as Ardour does it):
// its main thread sets a value through the controller while its audio thread
// processes, saves at once, and then hands the value to the audio thread,
// waiting until a block has taken it before the next change. Every save must
// hold the value just set, as an idle instance given the same value saves it.
// The controller answers the value as given while it waits for a block, and
// as the parameter holds it (a stepped one on its step, as the idle instance
// answers) once a block has applied it: the audio thread may apply it
// between the set and the read.
// True when none was lost.
bool check_saved_while_processing(abi::IPluginFactory* f) {
  Instance a = create(f), idle = create(f), reader = create(f);
  bool ok = a.complete() && idle.complete() && reader.complete();
  std::vector<abi::ParamID> ids;
  if (ok) {
    const abi::int32 n = a.controller->getParameterCount() - 2080;
    for (abi::int32 i = 0; i < n; ++i) {
      abi::ParameterInfo info{};
      if (a.controller->getParameterInfo(i, info) == abi::kResultOk && (info.flags & abi::kCanAutomate) != 0 &&
          (info.flags & abi::kIsBypass) == 0)
        ids.push_back(info.id);
    }
    ok = !ids.empty();
  }
  constexpr abi::int32 kBlock = 256;
  std::optional<Buses> buses;
  if (ok) ok = start_realtime(a, kBlock, buses);
  int lost = 0, saves = 0;
  std::string first_lost;
  if (ok) {
    struct Change {
      abi::ParamID id = 0;
      double value = -1.0;
      int serial = -1;
    };
    std::mutex mutex;  // guards `latest`
    Change latest;
    std::atomic<int> delivered{-1};
    std::atomic<bool> stop{false}, refused{false};
    std::thread audio([&] {
      int sent = -1;
      while (!stop.load()) {
        host::ParamChanges changes, out_changes;
        host::EventList events;
        Change c;
        {
          std::lock_guard lock(mutex);
          c = latest;
        }
        if (c.serial != sent) changes.add(c.id).points.push_back({0, c.value});
        abi::ProcessData data = buses->data(abi::kRealtime, kBlock, changes, out_changes, events);
        if (a.processor->process(data) != abi::kResultOk) refused.store(true);
        sent = c.serial;
        delivered.store(sent);
      }
    });
    constexpr int kSaves = 128;
    for (int i = 0; i < kSaves; ++i) {
      const abi::ParamID id = ids[static_cast<std::size_t>(i) % ids.size()];
      const double value = (i / static_cast<int>(ids.size())) % 2 == 0 ? 0.8 : 0.2;
      idle.controller->setParamNormalized(id, value);
      const double expected = idle.controller->getParamNormalized(id);
      const bool accepted = a.controller->setParamNormalized(id, value) == abi::kResultOk;
      const double answer = a.controller->getParamNormalized(id);
      const bool answered = answer == static_cast<double>(static_cast<float>(value)) || answer == expected;
      const auto saved = state_of(a);
      {
        std::lock_guard lock(mutex);
        latest = Change{id, value, i};
      }
      ++saves;
      if (!accepted || !answered || !saved || !load(reader, *saved) ||
          reader.controller->getParamNormalized(id) != expected) {
        if (lost++ == 0)
          first_lost = "parameter " + std::to_string(id) + " set to " + std::to_string(value) +
                       (accepted ? "" : " (refused)") + (answered ? "" : " (answered otherwise)");
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (delivered.load() != i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    stop.store(true);
    audio.join();
    ok = !refused.load();
    a.processor->setProcessing(false);
    a.component->setActive(false);
  }
  for (Instance* in : {&a, &idle, &reader})
    if (in->complete()) destroy(*in);
  if (!ok) {
    check(false, "VST3 value set while processing is saved: the instance could not be set up or refused a block");
    return false;
  }
  if (lost > 0) {
    check(false, "VST3 value set while processing is saved: " + std::to_string(lost) + " of " +
                     std::to_string(saves) + " saves lost the value just set, first " + first_lost);
    return false;
  }
  return true;
}

// A controller that moves a parameter of the plug-in, found as a player
// finds it: each controller of channel 1 sent until the plug-in reports a
// change (for this instrument VOLUME, learned on controller 74 through the
// saved MIDI map as a project brings it; a plug-in without that field may
// move a parameter on a controller of its own). The state that carries it.
struct Learned {
  abi::ParamID controller = 0;
  abi::ParamID param = 0;
  std::vector<std::uint8_t> state;
};

// The learned controller; nullopt when none moves a parameter. `ok` is false
// when the instance could not be set up or refused a block.
std::optional<Learned> find_learned(abi::IPluginFactory* f, bool& ok) {
  Instance a = create(f);
  ok = a.complete();
  Learned learned;
  if (ok) {
    const auto saved = state_of(a);
    ok = saved.has_value();
    if (ok) learned.state = *saved;
    auto json = saved ? nlohmann::json::parse(saved->begin(), saved->end(), nullptr, false) : nlohmann::json();
    if (json.is_object() && json.contains("fields") && json["fields"].is_object() &&
        json["fields"].contains("midi_map")) {
      json["fields"]["midi_map"] = R"({"version":1,"assignments":[{"param":"volume","channel":1,"cc":74}]})";
      const std::string text = json.dump();
      learned.state.assign(text.begin(), text.end());
      ok = load(a, learned.state);
    }
  }
  std::optional<Buses> buses;
  if (ok) ok = start_realtime(a, 128, buses);
  bool found = false;
  for (abi::ParamID cc = 0; ok && cc < 120 && !found; ++cc) {
    host::ParamChanges changes, out;
    host::EventList events;
    changes.add(kMidiCcStart + cc).points.push_back({0, 0.25});
    abi::ProcessData data = buses->data(abi::kRealtime, 128, changes, out, events);
    ok = a.processor->process(data) == abi::kResultOk;
    for (auto* queue : out.queues)
      if (queue->getPointCount() > 0) {
        learned.controller = kMidiCcStart + cc;
        learned.param = queue->getParameterId();
        found = true;
      }
  }
  if (a.complete()) {
    if (buses) {
      a.processor->setProcessing(false);
      a.component->setActive(false);
    }
    destroy(a);
  }
  if (!ok || !found) return std::nullopt;
  return learned;
}

// Loads `state` into `in` and starts it for offline blocks of `block` samples
// at 48 kHz: no block deadline, so equal input plays equal bits.
bool start_offline(Instance& in, const std::vector<std::uint8_t>& state, abi::int32 block,
                   std::optional<Buses>& buses) {
  abi::ProcessSetup setup{abi::kOffline, abi::kSample32, block, 48000.0};
  const bool ok = load(in, state) && in.processor->setupProcessing(setup) == abi::kResultOk &&
                  in.component->setActive(true) == abi::kResultOk && in.processor->setProcessing(true) == abi::kResultOk;
  buses.emplace(in, static_cast<std::size_t>(block));
  return ok;
}

void stop(Instance& in) {
  in.processor->setProcessing(false);
  in.component->setActive(false);
}

// One offline block of `samples`; its first output bus is appended to
// `audio`. A note starts in the first block, so that the sound shows the
// parameters.
bool offline_block(Instance& in, Buses& buses, int index, abi::int32 samples, host::ParamChanges& changes,
                   host::ParamChanges& out, std::vector<float>& audio) {
  host::EventList events;
  if (index == 0) events.events.push_back(host::EventList::note_on(0, 45, 1, 0.8f));
  abi::ProcessData data = buses.data(abi::kOffline, samples, changes, out, events);
  const bool ok = in.processor->process(data) == abi::kResultOk;
  if (!buses.out_mem.empty())
    for (const auto& channel : buses.out_mem[0])
      audio.insert(audio.end(), channel.begin(), channel.begin() + samples);
  return ok;
}

// What a save of `in` holds for `id`, as a second instance reads it back.
std::optional<double> saved_value(Instance& in, Instance& reader, abi::ParamID id) {
  const auto saved = state_of(in);
  if (!saved || !load(reader, *saved)) return std::nullopt;
  return reader.controller->getParamNormalized(id);
}

// What a save holding `value` reads back as: an idle instance given it
// answers that.
double read_back(Instance& idle, abi::ParamID id, double value) {
  idle.controller->setParamNormalized(id, value);
  return idle.controller->getParamNormalized(id);
}

// A saved project loaded as Ardour 7.3 loads a VST3 instance (traced on its
// calls): the instance created and initialised with a component handler,
// the component's state handed to the controller, processing set up (real
// time, 1024 samples, 48 kHz), activated and started; the project's state
// set on the component (and handed to the controller); every parameter read
// from the controller, the hidden MIDI ones included; processing stopped,
// deactivated, activated and started again; the first block carries every
// value read, each at offset 0. The host passes the plug-in's output changes
// back to the controller, and before saving sets every plug-in parameter on
// the controller as it holds it, then saves. The new save, and `blocks`
// blocks of 1024 samples after the first, are left in `in`. False when a
// call was refused.
struct ArdourLoad {
  std::vector<std::uint8_t> saved;
  int first_block_changes = 0;
};
bool load_as_ardour(Instance& in, const std::vector<std::uint8_t>& project, std::optional<Buses>& buses,
                    ArdourLoad& result) {
  constexpr abi::int32 kBlock = 1024;
  host::RecordingHandler handler;
  bool ok = in.controller->setComponentHandler(&handler) == abi::kResultOk;
  if (const auto own = state_of(in)) {
    host::MemoryStream stream;
    stream.bytes = *own;
    ok = ok && in.controller->setComponentState(&stream) == abi::kResultOk;
  }
  abi::ProcessSetup setup{abi::kRealtime, abi::kSample32, kBlock, 48000.0};
  ok = ok && in.processor->setupProcessing(setup) == abi::kResultOk &&
       in.component->setActive(true) == abi::kResultOk && in.processor->setProcessing(true) == abi::kResultOk;
  ok = ok && load(in, project);
  host::MemoryStream stream;
  stream.bytes = project;
  ok = ok && in.controller->setComponentState(&stream) == abi::kResultOk;
  std::vector<std::pair<abi::ParamID, double>> shadow;
  for (abi::int32 i = 0; ok && i < in.controller->getParameterCount(); ++i) {
    abi::ParameterInfo info{};
    if (in.controller->getParameterInfo(i, info) != abi::kResultOk) continue;
    shadow.emplace_back(info.id, in.controller->getParamNormalized(info.id));
  }
  ok = ok && in.processor->setProcessing(false) == abi::kResultOk &&
       in.component->setActive(false) == abi::kResultOk && in.component->setActive(true) == abi::kResultOk &&
       in.processor->setProcessing(true) == abi::kResultOk;
  buses.emplace(in, static_cast<std::size_t>(kBlock));
  host::ParamChanges changes, out;
  host::EventList events;
  for (const auto& [id, value] : shadow) changes.add(id).points.push_back({0, value});
  abi::ProcessData data = buses->data(abi::kRealtime, kBlock, changes, out, events);
  ok = ok && in.processor->process(data) == abi::kResultOk;
  for (auto* queue : out.queues)
    for (const auto& point : queue->points) {
      ++result.first_block_changes;
      for (auto& [id, value] : shadow)
        if (id == queue->getParameterId()) value = point.value;
      in.controller->setParamNormalized(queue->getParameterId(), point.value);
    }
  for (int b = 0; ok && b < 2; ++b) {
    host::ParamChanges none, none_out;
    abi::ProcessData quiet = buses->data(abi::kRealtime, kBlock, none, none_out, events);
    ok = in.processor->process(quiet) == abi::kResultOk;
  }
  const abi::int32 n = in.controller->getParameterCount() - 2080;
  for (abi::int32 i = 0; ok && i < n && static_cast<std::size_t>(i) < shadow.size(); ++i)
    in.controller->setParamNormalized(shadow[static_cast<std::size_t>(i)].first, shadow[static_cast<std::size_t>(i)].second);
  const auto saved = state_of(in);
  ok = ok && saved.has_value();
  if (saved) result.saved = *saved;
  in.controller->setComponentHandler(nullptr);
  return ok;
}

// Every plug-in parameter as a second instance reads the two saves back:
// the ones that differ, named by id.
std::string differences(abi::IPluginFactory* f, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  Instance ra = create(f), rb = create(f);
  std::string out;
  if (!ra.complete() || !rb.complete() || !load(ra, a) || !load(rb, b)) {
    out = "the saves could not be read back";
  } else {
    const abi::int32 n = ra.controller->getParameterCount() - 2080;
    for (abi::int32 i = 0; i < n; ++i) {
      abi::ParameterInfo info{};
      if (ra.controller->getParameterInfo(i, info) != abi::kResultOk) continue;
      const double va = ra.controller->getParamNormalized(info.id), vb = rb.controller->getParamNormalized(info.id);
      if (va != vb)
        out += (out.empty() ? "" : ", ") + std::to_string(info.id) + " " + std::to_string(va) + " -> " + std::to_string(vb);
    }
  }
  for (Instance* in : {&ra, &rb})
    if (in->complete()) destroy(*in);
  return out;
}

// A project saved with the learned controller (and one without), its
// parameter at 0.8, loaded as Ardour loads it, saved, and loaded and saved
// again: the first block after each load reports no change and every save
// holds the project's values. A controller the player moves after the load
// still moves its parameter in that block.
void check_load_as_ardour(abi::IPluginFactory* f) {
  bool ok = true;
  const auto learned = find_learned(f, ok);
  if (!ok) {
    check(false, "a project loaded as Ardour loads it: the instance could not be set up");
    return;
  }
  if (!learned) return;  // no controller moves a parameter
  std::vector<std::uint8_t> plain;
  {
    Instance fresh = create(f);
    if (const auto s = fresh.complete() ? state_of(fresh) : std::nullopt) plain = *s;
    if (fresh.complete()) destroy(fresh);
  }
  for (const bool with_learned : {true, false}) {
    const std::string what = std::string("a project loaded as Ardour loads it") +
                             (with_learned ? " (with a learned controller)" : " (without a learned controller)") + ": ";
    Instance project = create(f);
    std::vector<std::uint8_t> saved;
    if (project.complete() && load(project, with_learned ? learned->state : plain) &&
        project.controller->setParamNormalized(learned->param, 0.8) == abi::kResultOk)
      if (const auto s = state_of(project)) saved = *s;
    if (project.complete()) destroy(project);
    if (saved.empty()) {
      check(false, what + "the project could not be made");
      continue;
    }
    std::vector<std::uint8_t> current = saved;
    for (int round = 1; round <= 2; ++round) {
      Instance in = create(f);
      std::optional<Buses> buses;
      ArdourLoad load_result;
      if (!in.complete() || !load_as_ardour(in, current, buses, load_result)) {
        check(false, what + "load " + std::to_string(round) + " refused a call");
        if (in.complete()) destroy(in);
        break;
      }
      check(load_result.first_block_changes == 0,
            what + "the first block after load " + std::to_string(round) + " reports " +
                std::to_string(load_result.first_block_changes) + " changes");
      const std::string moved = differences(f, saved, load_result.saved);
      check(moved.empty(), what + "the save after load " + std::to_string(round) + " differs: " + moved);
      if (round == 2 && with_learned) {
        host::ParamChanges changes, out;
        host::EventList events;
        changes.add(learned->controller).points.push_back({100, 0.25});
        abi::ProcessData data = buses->data(abi::kRealtime, 1024, changes, out, events);
        bool reported = in.processor->process(data) == abi::kResultOk;
        bool found = false;
        for (auto* queue : out.queues) found = found || queue->getParameterId() == learned->param;
        check(reported && found, what + "a controller the player moves after the load does not move its parameter");
      }
      if (buses) stop(in);
      current = load_result.saved;
      destroy(in);
    }
  }
}

// As hosts keep the controller in step with what went through the processor:
// the learned controller is swept upward through the process call (one block
// with a step, one without) while the host's main thread passes each value
// the plug-in reports as an output change on to the controller one to three
// blocks late, and saves after each. The sound is the same as without the
// echoes, the controller ends at the last value reported, and a save taken
// after a block that started after an echo and gave the parameter its value
// holds that value or a newer one (a save right after the echo may hold it).
// True when all held; nullopt when no controller moves a parameter.
std::optional<bool> check_echoes_while_processing(abi::IPluginFactory* f) {
  constexpr const char* kWhat = "VST3 values echoed while processing never move back: ";
  constexpr int kSteps = 128;  // controller values 0 to 127, each block pair
  constexpr int kBlocks = 2 * kSteps;
  constexpr abi::int32 kBlock = 128;
  bool ok = true;
  const auto learned = find_learned(f, ok);
  if (ok && !learned) return std::nullopt;
  const auto changes_of = [&](int b, host::ParamChanges& changes) {
    if (b % 2 == 0) changes.add(learned->controller).points.push_back({5 + (b / 2) % 64, (b / 2) / 127.0});
  };
  Instance a = create(f), ref = create(f), reader = create(f);
  ok = ok && a.complete() && ref.complete() && reader.complete();
  std::optional<Buses> a_buses, ref_buses;
  // The sound without echoes, and the value each block reports.
  std::vector<float> reference, heard;
  std::vector<double> reported_by(kBlocks, -1.0);
  if (ok) ok = start_offline(ref, learned->state, kBlock, ref_buses);
  for (int b = 0; ok && b < kBlocks; ++b) {
    host::ParamChanges changes, out;
    changes_of(b, changes);
    ok = offline_block(ref, *ref_buses, b, kBlock, changes, out, reference);
    for (auto* queue : out.queues)
      if (queue->getParameterId() == learned->param && queue->getPointCount() > 0)
        reported_by[static_cast<std::size_t>(b)] = queue->points.back().value;
  }
  if (ok) ok = start_offline(a, learned->state, kBlock, a_buses);
  int older_saves = 0, checked_saves = 0, reports_seen = 0;
  double last_reported = -1.0, final_value = -1.0;
  std::string first_fault;
  if (ok) {
    const abi::ParamID id = learned->param;
    struct Report {
      int block;
      double value;
    };
    std::mutex mutex;
    std::vector<Report> reports;  // guarded by `mutex`
    std::atomic<int> blocks_started{0}, blocks_done{0}, echoed_through{-1};
    std::atomic<bool> refused{false};
    std::thread audio([&] {
      for (int b = 0; b < kBlocks; ++b) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The echoes of the last reports may still be on their way.
        while (echoed_through.load() < b - 8 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        host::ParamChanges changes, out;
        changes_of(b, changes);
        blocks_started.store(b + 1);
        if (!offline_block(a, *a_buses, b, kBlock, changes, out, heard)) refused.store(true);
        {
          std::lock_guard lock(mutex);
          for (auto* queue : out.queues)
            if (queue->getParameterId() == id)
              for (const auto& point : queue->points) reports.push_back({b, point.value});
        }
        blocks_done.store(b + 1);
      }
    });
    int set_before = -1;  // blocks started before the last echo was set
    for (std::size_t next = 0;; ++next) {
      std::optional<Report> r;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!r && std::chrono::steady_clock::now() < deadline) {
        {
          std::lock_guard lock(mutex);
          if (next < reports.size()) r = reports[next];
        }
        if (!r && blocks_done.load() >= kBlocks) break;
        if (!r) std::this_thread::yield();
      }
      if (!r) break;
      const int late = 1 + r->block % 3;
      while (blocks_done.load() < std::min(r->block + 1 + late, kBlocks) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      // The last block that gave the parameter its value; when it started
      // after the last echo, a save holds its value or a newer one.
      int given = blocks_done.load() - 1;
      if (given % 2 != 0) --given;
      if (set_before >= 0 && given >= set_before) {
        const double processor = reported_by[static_cast<std::size_t>(given)];
        const auto value = saved_value(a, reader, id);
        ++checked_saves;
        // Half a controller step below is an older value.
        if (!value || *value < processor - 0.5 / 127.0) {
          if (older_saves++ == 0)
            first_fault = "a save after the block that reported " + std::to_string(processor) + " holds " +
                          (value ? std::to_string(*value) : std::string("no value"));
        }
      }
      ++reports_seen;
      a.controller->setParamNormalized(id, r->value);
      set_before = blocks_started.load();
      (void)state_of(a);  // a host saving right after
      echoed_through.store(r->block);
    }
    audio.join();
    ok = !refused.load();
    last_reported = reports.empty() ? -1.0 : reports.back().value;
    stop(a);
    final_value = a.controller->getParamNormalized(id);
  }
  if (ref_buses) stop(ref);
  for (Instance* in : {&a, &ref, &reader})
    if (in->complete()) destroy(*in);
  if (!ok || reports_seen == 0) {
    check(false, std::string(kWhat) + "the instances could not be set up, refused a block or reported no change");
    return false;
  }
  const bool same_sound = heard == reference;
  // A save is checked only after a block that started after an echo: when
  // the blocks run that far ahead of the echoes.
  if (!same_sound || older_saves > 0 || checked_saves < kSteps / 8 || final_value != last_reported) {
    check(false, std::string(kWhat) + (same_sound ? "" : "the sound differs from the same blocks without echoes, ") +
                     std::to_string(older_saves) + " of " + std::to_string(checked_saves) +
                     " saves after a newer block hold an older value, ending at " + std::to_string(final_value) +
                     " for " + std::to_string(last_reported) + (first_fault.empty() ? "" : "; first: " + first_fault));
    return false;
  }
  return true;
}

// Hosts pass values the processor played (automation) or reported (a
// learned controller's output changes) on to the controller, up to a second
// late. Every 64-sample block gives the learned parameter a new value at a
// point inside the block, as automation or through the learned controller;
// before each block the host passes the value of the block 1, 40 or 400
// blocks before on to the controller. The sound is the same as without the
// echoes, and after each block the controller answers, and a save holds,
// that block's value (as the parameter holds it). True when all held;
// nullopt when no controller moves a parameter.
std::optional<bool> check_late_echoes(abi::IPluginFactory* f) {
  constexpr const char* kWhat = "VST3 values echoed up to 1 s late never move back: ";
  constexpr abi::int32 kBlock = 64;
  constexpr int kBlocks = 440;
  bool ok = true;
  const auto learned = find_learned(f, ok);
  if (ok && !learned) return std::nullopt;
  // Controller steps up and down between 20 and 120, a new one each block.
  const auto step = [](int b) {
    const int p = b % 200;
    return 20 + (p < 100 ? p : 200 - p);
  };
  std::string faults;
  for (const bool through_controller : {false, true}) {
    if (!ok) break;
    const std::string source = through_controller ? "learned controller" : "automation";
    const auto changes_of = [&](int b, host::ParamChanges& changes) {
      const abi::ParamID id = through_controller ? learned->controller : learned->param;
      changes.add(id).points.push_back({1 + (13 * b) % (kBlock - 2), step(b) / 127.0});
    };
    // The sound without echoes, and each block's value as played or reported.
    Instance ref = create(f);
    std::optional<Buses> ref_buses;
    std::vector<float> reference;
    std::vector<std::optional<double>> value_of(kBlocks);
    ok = ref.complete() && start_offline(ref, learned->state, kBlock, ref_buses);
    for (int b = 0; ok && b < kBlocks; ++b) {
      host::ParamChanges changes, out;
      changes_of(b, changes);
      ok = offline_block(ref, *ref_buses, b, kBlock, changes, out, reference);
      if (!through_controller) value_of[static_cast<std::size_t>(b)] = step(b) / 127.0;
      for (auto* queue : out.queues)
        if (through_controller && queue->getParameterId() == learned->param && queue->getPointCount() > 0)
          value_of[static_cast<std::size_t>(b)] = queue->points.back().value;
    }
    if (ref_buses) stop(ref);
    if (ref.complete()) destroy(ref);
    for (const int late : {1, 40, 400}) {
      if (!ok) break;
      Instance a = create(f), reader = create(f), idle = create(f);
      std::optional<Buses> buses;
      ok = a.complete() && reader.complete() && idle.complete() && start_offline(a, learned->state, kBlock, buses);
      std::vector<float> heard;
      int wrong_answers = 0, wrong_saves = 0;
      for (int b = 0; ok && b < kBlocks; ++b) {
        if (b >= late)
          if (const auto& echo = value_of[static_cast<std::size_t>(b - late)])
            a.controller->setParamNormalized(learned->param, *echo);
        host::ParamChanges changes, out;
        changes_of(b, changes);
        ok = offline_block(a, *buses, b, kBlock, changes, out, heard);
        const auto& now = value_of[static_cast<std::size_t>(b)];
        if (!ok || !now) continue;
        const double expected = read_back(idle, learned->param, *now);
        if (a.controller->getParamNormalized(learned->param) != expected) ++wrong_answers;
        if (saved_value(a, reader, learned->param) != expected) ++wrong_saves;
      }
      if (buses) stop(a);
      for (Instance* in : {&a, &reader, &idle})
        if (in->complete()) destroy(*in);
      if (ok && (heard != reference || wrong_answers > 0 || wrong_saves > 0))
        faults += (faults.empty() ? "" : "; ") + source + " echoed " + std::to_string(late) + " blocks late: " +
                  (heard == reference ? "the sound as without echoes" : "the sound differs from the same blocks without echoes") +
                  ", " + std::to_string(wrong_answers) + " answers and " + std::to_string(wrong_saves) + " saves of " +
                  std::to_string(kBlocks) + " blocks not the block's value";
    }
  }
  if (!ok) {
    check(false, std::string(kWhat) + "the instances could not be set up or refused a block");
    return false;
  }
  if (!faults.empty()) {
    check(false, kWhat + faults);
    return false;
  }
  return true;
}

// Automation plays the learned parameter at 0.3 for one block, then at 0.7;
// the user then sets 0.3 again (and, as a control, 0.55, never played)
// through the host's control. A host that sets it on the controller only,
// and one that also sends it through the next process call: the controller
// answers it and a save holds it, at once and after the next block; the
// second host's next block sounds as the same blocks without the controller
// set. True when all held; nullopt when no controller moves a parameter.
std::optional<bool> check_set_again(abi::IPluginFactory* f) {
  constexpr const char* kWhat = "VST3 a value set again after it was played is kept: ";
  constexpr abi::int32 kBlock = 64;
  bool ok = true;
  const auto learned = find_learned(f, ok);
  if (ok && !learned) return std::nullopt;
  const abi::ParamID id = learned ? learned->param : 0;
  std::string faults;
  for (const bool delivers : {false, true})
    for (const double value : {0.3, 0.55}) {
      if (!ok) break;
      const std::string what = std::string(delivers ? "a host that also delivers it" : "a host that sets the controller only") +
                               ", " + std::to_string(value).substr(0, 4);
      // `set`: the user's value on the controller after the two played blocks.
      const auto run = [&](Instance& in, bool set, std::vector<float>& audio, std::vector<std::string>& wrong,
                           Instance& reader, Instance& idle) {
        std::optional<Buses> buses;
        if (!start_offline(in, learned->state, kBlock, buses)) return false;
        // A held note sounds for a while before the automation.
        constexpr int kWarm = 50;
        bool fine = true;
        for (int b = 0; fine && b < kWarm + 3; ++b) {
          host::ParamChanges changes, out;
          if (b == kWarm || b == kWarm + 1) changes.add(id).points.push_back({0, b == kWarm ? 0.3 : 0.7});
          else if (b == kWarm + 2 && delivers) changes.add(id).points.push_back({0, value});
          if (b == kWarm + 2 && set) {
            in.controller->setParamNormalized(id, value);
            if (in.controller->getParamNormalized(id) != static_cast<double>(static_cast<float>(value)))
              wrong.push_back("answered otherwise at once");
            if (saved_value(in, reader, id) != read_back(idle, id, value)) wrong.push_back("saved otherwise at once");
          }
          fine = offline_block(in, *buses, b, kBlock, changes, out, audio);
        }
        if (fine && set) {
          // As given, or as the parameter holds it once delivered.
          const double answer = in.controller->getParamNormalized(id);
          if (answer != static_cast<double>(static_cast<float>(value)) && answer != read_back(idle, id, value))
            wrong.push_back("answered otherwise after the next block");
          if (saved_value(in, reader, id) != read_back(idle, id, value))
            wrong.push_back("saved otherwise after the next block");
        }
        stop(in);
        return fine;
      };
      Instance a = create(f), ref = create(f), reader = create(f), idle = create(f);
      std::vector<float> heard, reference;
      std::vector<std::string> wrong;
      ok = a.complete() && ref.complete() && reader.complete() && idle.complete() &&
           run(a, true, heard, wrong, reader, idle) && run(ref, false, reference, wrong, reader, idle);
      if (ok && delivers && heard != reference) wrong.push_back("the next block does not sound as the value delivered");
      for (Instance* in : {&a, &ref, &reader, &idle})
        if (in->complete()) destroy(*in);
      for (const auto& w : wrong) faults += (faults.empty() ? "" : "; ") + what + ": " + w;
    }
  if (!ok) {
    check(false, std::string(kWhat) + "the instances could not be set up or refused a block");
    return false;
  }
  if (!faults.empty()) {
    check(false, kWhat + faults);
    return false;
  }
  return true;
}

// Every controller value a track or a player plays reaches the plug-in,
// repeats and a first value equal to the controller's default included, as
// the learned controller shows it (its parameter set to 0.8 first, so that
// each value moves it; the block must report the parameter's change):
// - the first value 0 in a new instance, at offset 0 of the first block
//   after processing starts and at offset 100 of a later block;
// - the first value 0 after a project loaded as Ardour loads it (the values
//   it read passed back in the first block), at offset 0 of a later block;
// - a value played again after automation moved the parameter another way;
// - a bend played again after the controllers were reset (CC 121) sounds
//   near the same bend played after a centred one, far from no bend (a
//   plug-in that ignores bends sounds alike every way).
// True when all held; nullopt when no controller moves a parameter.
std::optional<bool> check_every_value_delivered(abi::IPluginFactory* f) {
  constexpr const char* kWhat = "VST3 every controller value a track plays is delivered: ";
  constexpr abi::int32 kBlock = 1024;
  bool ok = true;
  const auto learned = find_learned(f, ok);
  if (ok && !learned) return std::nullopt;
  std::string faults;
  const auto fault = [&](const std::string& what) { faults += (faults.empty() ? "" : "; ") + what; };
  // One real-time block with `changes`: the value it reports for the
  // learned parameter, if any.
  const auto block = [&](Instance& in, Buses& buses, host::ParamChanges& changes) -> std::optional<double> {
    host::ParamChanges out;
    host::EventList events;
    abi::ProcessData data = buses.data(abi::kRealtime, kBlock, changes, out, events);
    ok = ok && in.processor->process(data) == abi::kResultOk;
    std::optional<double> reported;
    for (auto* queue : out.queues)
      if (queue->getParameterId() == learned->param && queue->getPointCount() > 0) reported = queue->points.back().value;
    return reported;
  };
  const auto controller = [&](abi::int32 offset, double value) {
    auto changes = std::make_unique<host::ParamChanges>();
    changes->add(learned->controller).points.push_back({offset, value});
    return changes;
  };
  // The project: the learned controller's state with its parameter at 0.8.
  std::vector<std::uint8_t> project;
  if (ok) {
    Instance source = create(f);
    ok = source.complete() && load(source, learned->state) &&
         source.controller->setParamNormalized(learned->param, 0.8) == abi::kResultOk;
    if (const auto s = ok ? state_of(source) : std::nullopt) project = *s;
    if (source.complete()) destroy(source);
    ok = ok && !project.empty();
  }

  for (const int where : {0, 1, 2}) {
    if (!ok) break;
    const std::string what = where == 0   ? "the first value 0 at offset 0 of the first block"
                             : where == 1 ? "the first value 0 at offset 100 of a later block"
                                          : "the first value 0 after a project loaded as Ardour loads it";
    Instance in = create(f);
    std::optional<Buses> buses;
    if (where == 2) {
      ArdourLoad load_result;
      ok = in.complete() && load_as_ardour(in, project, buses, load_result);
    } else {
      ok = in.complete() && load(in, project) && start_realtime(in, kBlock, buses);
      for (int b = 0; ok && where == 1 && b < 2; ++b) {
        host::ParamChanges none;
        (void)block(in, *buses, none);
      }
    }
    if (ok) {
      const auto reported = block(in, *buses, *controller(where == 1 ? 100 : 0, 0.0));
      if (!reported || *reported == static_cast<double>(static_cast<float>(0.8))) fault(what + " does not move its parameter");
    }
    if (buses) stop(in);
    if (in.complete()) destroy(in);
  }

  if (ok) {
    Instance in = create(f);
    std::optional<Buses> buses;
    ok = in.complete() && load(in, project) && start_realtime(in, kBlock, buses);
    const auto first = ok ? block(in, *buses, *controller(5, 0.25)) : std::nullopt;
    host::ParamChanges automation;
    automation.add(learned->param).points.push_back({0, 0.8});
    if (ok) (void)block(in, *buses, automation);
    const auto again = ok ? block(in, *buses, *controller(20, 0.25)) : std::nullopt;
    if (ok && (!first || !again || *again != *first))
      fault("a value played again after automation moved its parameter " +
            std::string(again ? "moves it elsewhere" : "does not move it"));
    if (buses) stop(in);
    if (in.complete()) destroy(in);
  }

  if (ok) {
    // Offline, a note held from the first block: bend up, CC 121, bend up
    // again. Controls: a centred bend played just before the second (a
    // movement every rule delivers), and no second bend.
    constexpr abi::int32 kShort = 256;
    constexpr int kBlocks = 100, kAgain = 60;
    const abi::ParamID bend = kMidiCcStart + 129, reset = kMidiCcStart + 121;
    enum Second { Again, CentredFirst, None };
    std::vector<float> audio[3];
    for (const Second second : {Again, CentredFirst, None}) {
      Instance in = create(f);
      std::optional<Buses> buses;
      ok = ok && in.complete() && start_offline(in, learned->state, kShort, buses);
      for (int b = 0; ok && b < kBlocks; ++b) {
        host::ParamChanges changes, out;
        if (b == 20) changes.add(bend).points.push_back({0, 1.0});
        if (b == 40) changes.add(reset).points.push_back({0, 0.0});
        if (b == kAgain && second == CentredFirst) changes.add(bend).points = {{0, 0.5}, {1, 1.0}};
        if (b == kAgain && second == Again) changes.add(bend).points.push_back({0, 1.0});
        ok = offline_block(in, *buses, b, kShort, changes, out, audio[second]);
      }
      if (buses) stop(in);
      if (in.complete()) destroy(in);
    }
    // The blocks after the second bend (each block's channels one after the
    // other), as far from the centred control as from the unbent one.
    const auto distance = [&](const std::vector<float>& a, const std::vector<float>& b) {
      double d = 0.0;
      for (std::size_t i = a.size() / kBlocks * (kAgain + 1); i < a.size() && i < b.size(); ++i)
        d += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
      return d;
    };
    const double to_bent = distance(audio[Again], audio[CentredFirst]);
    const double unbent = distance(audio[None], audio[CentredFirst]);
    if (ok && unbent > 0.0 && !(to_bent < 0.25 * unbent))
      fault("a bend played again after the controllers were reset sounds as no bend (" +
            std::to_string(std::sqrt(to_bent / unbent)) + " of the unbent sound's distance from the bent one)");
  }
  if (!ok) {
    check(false, std::string(kWhat) + "the instances could not be set up or refused a block");
    return false;
  }
  if (!faults.empty()) {
    check(false, kWhat + faults);
    return false;
  }
  return true;
}

// The bundle loaded, entered, an instance created, played in real time,
// destroyed, its factory released, the module left and closed, 100 times:
// the threads the instance started end with it, and memory does not grow.
// `threads_before`: the process's thread count before the module was first
// loaded.
void load_cycles(const std::string& bundle, std::size_t threads_before) {
  constexpr int kCycles = 100;
  std::size_t resident_early = 0;
  for (int i = 0; i < kCycles; ++i) {
    Bundle m = Bundle::open(bundle);
    if (m.handle == nullptr) {
      check(false, "cycle " + std::to_string(i) + ": the module loads");
      return;
    }
    bool ok = m.entry(m.handle);
    if (abi::IPluginFactory* f = ok ? m.get_factory() : nullptr) {
      Instance in = create(f);
      ok = in.complete() && play(in, 4, abi::kRealtime, abi::kRealtime).has_value();
      if (in.complete()) destroy(in);
      ok = f->release() == 0 && ok;
    } else {
      ok = false;
    }
    ok = m.exit() && ok;
    dlclose(m.handle);
    if (!ok) {
      check(false, "cycle " + std::to_string(i) + ": load, create, activate, process, destroy and unload");
      return;
    }
    if (i == 9) resident_early = resident_bytes();
  }
  cycles_end(check, "VST3 ", kCycles, threads_before, resident_early);
}

} // namespace

int validate_vst3(const std::string& bundle) {
  const std::size_t threads_at_start = thread_count();
  Bundle m = Bundle::open(bundle);
  if (m.handle == nullptr) return 1;
  check(m.entry(m.handle), "ModuleEntry returns true");
  abi::IPluginFactory* a = m.get_factory();
  abi::IPluginFactory* b = m.get_factory();
  check(a != nullptr && b != nullptr && a != b, "each GetPluginFactory call gives its own factory");
  if (a != nullptr) {
    check_factory(a);
    abi::PClassInfo info{};
    if (a->getClassInfo(0, &info) == abi::kResultOk) check_instance(a, info.cid);
    const int before = failures;
    check_offline_calls(a);
    if (failures == before) std::cout << "ok   VST3 offline process calls\n";
    check_load_as_ardour(a);
    if (check_saved_while_processing(a)) std::cout << "VST3 value set while processing is saved: ok\n";
    const auto echoes = check_echoes_while_processing(a);
    if (!echoes) std::cout << "skip VST3 values echoed while processing: no controller moves a parameter\n";
    else if (*echoes) std::cout << "VST3 values echoed while processing never move back: ok\n";
    const auto late = check_late_echoes(a);
    if (!late) std::cout << "skip VST3 values echoed up to 1 s late: no controller moves a parameter\n";
    else if (*late) std::cout << "VST3 values echoed up to 1 s late never move back: ok\n";
    const auto every = check_every_value_delivered(a);
    if (!every) std::cout << "skip VST3 every controller value a track plays is delivered: no controller moves a parameter\n";
    else if (*every) std::cout << "VST3 every controller value a track plays is delivered: ok\n";
    const auto again = check_set_again(a);
    if (!again) std::cout << "skip VST3 a value set again after it was played: no controller moves a parameter\n";
    else if (*again) std::cout << "VST3 a value set again after it was played is kept: ok\n";
    check(a->release() == 0, "the factory is freed by its last release");
  }
  if (b != nullptr) check(b->release() == 0, "the second factory is freed by its last release");
  check(m.exit(), "ModuleExit returns true");
  dlclose(m.handle);
  std::cout << (failures == 0 ? "ok   " : "     ") << "VST3 entry points, factory and instance\n";
  const int before_cycles = failures;
  load_cycles(bundle, threads_at_start);
  if (failures == before_cycles) std::cout << "ok   VST3 load, activate, process, destroy and unload 100 times\n";
  return failures == 0 ? 0 : 1;
}

// zt41-host roundtrip BUNDLE.vst3: a played instance's state loads into a
// second instance and saves again byte for byte; two fresh instances given
// that state play equal notes alike.
int roundtrip_vst3(const std::string& bundle) {
  Bundle m = Bundle::open(bundle);
  if (m.handle == nullptr) return 1;
  const auto fail = [&](const std::string& why) {
    std::cerr << bundle << ": " << why << "\n";
    return 1;
  };
  int status = 0;
  if (!m.entry(m.handle)) return fail("ModuleEntry refused");
  abi::IPluginFactory* f = m.get_factory();
  if (f == nullptr) {
    status = fail("no factory");
  } else {
    using Vst3Instance = decltype(create(f));  // not the CLAP harness's Instance
    Vst3Instance a = create(f), b = create(f), c = create(f);
    std::optional<std::vector<std::uint8_t>> saved, again;
    if (!a.complete() || !b.complete() || !c.complete()) {
      status = fail("instances could not be created and initialised");
    } else if (!play(a, 8) || !(saved = state_of(a))) {
      status = fail("the first instance could not play and save");
    } else if (!load(b, *saved)) {
      status = fail("the second instance refused the state");
    } else if (!(again = state_of(b)) || *again != *saved) {
      status = fail("the state saved again differs (" + std::to_string(saved->size()) + " and " +
                    std::to_string(again ? again->size() : 0) + " bytes)");
    } else if (!load(c, *saved)) {
      status = fail("a third instance refused the state");
    } else {
      const auto pb = play(b, 16), pc = play(c, 16);
      if (!pb || !pc || *pb != *pc) status = fail("equal states play differently");
    }
    for (Vst3Instance* in : {&a, &b, &c})
      if (in->complete()) destroy(*in);
    f->release();
    if (status == 0) std::cout << "roundtrip ok: " << saved->size() << " bytes of state\n";
  }
  m.exit();
  dlclose(m.handle);
  return status;
}

} // namespace zt41_host

namespace zt41_host {
namespace {


template <std::size_t N>
std::string text_of(const abi::char8 (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

} // namespace

// zt41-host info BUNDLE.vst3: the factory's and the class's records, the
// buses and every parameter as the controller reports them.
int info_vst3(const std::string& bundle) {
  Bundle m = Bundle::open(bundle);
  if (m.handle == nullptr) return 1;
  int status = 0;
  abi::IPluginFactory* f = m.entry(m.handle) ? m.get_factory() : nullptr;
  if (f == nullptr) {
    std::cerr << bundle << ": no factory\n";
    status = 1;
  } else {
    abi::PFactoryInfo factory{};
    if (f->getFactoryInfo(&factory) == abi::kResultOk)
      std::cout << "vendor:      " << text_of(factory.vendor) << "\nurl:         " << text_of(factory.url)
                << "\nemail:       " << text_of(factory.email) << "\n";
    auto* f2 = vst3_instance::ask<abi::IPluginFactory2>(f, abi::IPluginFactory2_iid);
    for (abi::int32 i = 0; i < f->countClasses(); ++i) {
      abi::PClassInfo2 c{};
      if (f2 != nullptr && f2->getClassInfo2(i, &c) == abi::kResultOk)
        std::cout << "class       \"" << text_of(c.name) << "\" " << text_of(c.category) << " ["
                  << text_of(c.subCategories) << "] " << text_of(c.vendor) << " " << text_of(c.version) << " ("
                  << text_of(c.sdkVersion) << ")\n";
    }
    if (f2 != nullptr) f2->release();
    vst3_instance::Instance in = create(f);
    if (!in.complete()) {
      std::cerr << bundle << ": the instance could not be created\n";
      status = 1;
    } else {
      for (const abi::BusDirection dir : {abi::kInput, abi::kOutput})
        for (const abi::MediaType type : {abi::kAudio, abi::kEvent})
          for (abi::int32 i = 0; i < in.component->getBusCount(type, dir); ++i) {
            abi::BusInfo bus{};
            if (in.component->getBusInfo(type, dir, i, bus) != abi::kResultOk) continue;
            std::cout << (type == abi::kAudio ? "audio " : "event ") << (dir == abi::kInput ? "in  " : "out ") << i
                      << " \"" << vst3::utf8_of(bus.name, 128) << "\" " << bus.channelCount << " ch"
                      << (bus.busType == abi::kMain ? " main" : "") << "\n";
          }
      for (abi::int32 i = 0; i < in.controller->getParameterCount(); ++i) {
        abi::ParameterInfo p{};
        if (in.controller->getParameterInfo(i, p) != abi::kResultOk) continue;
        abi::String128 value{};
        in.controller->getParamStringByValue(p.id, in.controller->getParamNormalized(p.id), value);
        std::cout << "param     " << p.id << " \"" << vst3::utf8_of(p.title, 128) << "\" steps " << p.stepCount
                  << " default " << p.defaultNormalizedValue << " = \"" << vst3::utf8_of(value, 128) << "\""
                  << (p.flags & abi::kIsHidden ? " hidden" : "") << (p.flags & abi::kCanAutomate ? " automatable" : "")
                  << (p.flags & abi::kIsBypass ? " bypass" : "") << "\n";
      }
      destroy(in);
    }
    f->release();
  }
  m.exit();
  dlclose(m.handle);
  return status;
}

} // namespace zt41_host
