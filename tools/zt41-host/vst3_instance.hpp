#pragma once
// One VST3 instance of a bundle as a host makes it: the bundle's library
// opened (ModuleEntry with the dlopen handle, GetPluginFactory), the first
// class created and initialised, its state read and loaded.
#include "vst3_host.hpp"

#include "hostwire/wrapper/vst3/abi.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace zt41_host::vst3_instance {

namespace abi = hostwire::wrapper::vst3::abi;
namespace host = zt41_host::vst3;

inline const char* id_of(const abi::Iid& iid) { return reinterpret_cast<const char*>(iid.bytes); }

template <class I>
inline I* ask(abi::FUnknown* object, const abi::Iid& iid) {
  void* obj = nullptr;
  if (object->queryInterface(id_of(iid), &obj) != abi::kResultOk) return nullptr;
  return static_cast<I*>(obj);
}

// The instance's tables, each holding one reference.
struct Instance {
  abi::IComponent* component = nullptr;
  abi::IAudioProcessor* processor = nullptr;
  abi::IEditController* controller = nullptr;
  abi::IMidiMapping* mapping = nullptr;
  abi::INoteExpressionController* notes = nullptr;
  abi::IUnitInfo* units = nullptr;

  bool complete() const { return component && processor && controller && mapping && notes && units; }
  // The count left after releasing every table.
  abi::uint32 release_all() {
    abi::uint32 left = 0;
    for (abi::FUnknown* f : std::initializer_list<abi::FUnknown*>{units, notes, mapping, controller, processor})
      if (f != nullptr) f->release();
    if (component != nullptr) left = component->release();
    return left;
  }
};

// The bundle's library, opened as a VST3 host opens it (ModuleEntry with the
// dlopen handle first); null handle when it cannot be opened.
struct Bundle {
  void* handle = nullptr;
  bool (*entry)(void*) = nullptr;
  bool (*exit)() = nullptr;
  abi::IPluginFactory* (*get_factory)() = nullptr;

  static Bundle open(const std::string& bundle) {
    const std::filesystem::path dir(bundle);
    const std::filesystem::path so = dir / "Contents" / "x86_64-linux" / (dir.stem().string() + ".so");
    Bundle b;
    b.handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (b.handle == nullptr) {
      std::cerr << so.string() << ": " << dlerror() << "\n";
      return b;
    }
    b.entry = reinterpret_cast<bool (*)(void*)>(dlsym(b.handle, "ModuleEntry"));
    b.exit = reinterpret_cast<bool (*)()>(dlsym(b.handle, "ModuleExit"));
    b.get_factory = reinterpret_cast<abi::IPluginFactory* (*)()>(dlsym(b.handle, "GetPluginFactory"));
    if (b.entry == nullptr || b.exit == nullptr || b.get_factory == nullptr) {
      std::cerr << so.string() << ": missing ModuleEntry, ModuleExit or GetPluginFactory\n";
      dlclose(b.handle);
      b.handle = nullptr;
    }
    return b;
  }
};

// The component's interfaces as far as it answers them (`complete` says
// whether all did); the instance owns the component's reference.
inline Instance interfaces_of(abi::IComponent* component) {
  Instance in;
  in.component = component;
  in.processor = ask<abi::IAudioProcessor>(in.component, abi::IAudioProcessor_iid);
  in.controller = ask<abi::IEditController>(in.component, abi::IEditController_iid);
  in.mapping = ask<abi::IMidiMapping>(in.component, abi::IMidiMapping_iid);
  in.notes = ask<abi::INoteExpressionController>(in.component, abi::INoteExpressionController_iid);
  in.units = ask<abi::IUnitInfo>(in.component, abi::IUnitInfo_iid);
  return in;
}

// A created and initialised instance of the factory's first class, or one
// that is not complete (and already released).
inline Instance create(abi::IPluginFactory* f) {
  abi::PClassInfo info{};
  void* obj = nullptr;
  if (f->getClassInfo(0, &info) != abi::kResultOk ||
      f->createInstance(info.cid, id_of(abi::IComponent_iid), &obj) != abi::kResultOk || obj == nullptr)
    return Instance{};
  Instance in = interfaces_of(static_cast<abi::IComponent*>(obj));
  if (!in.complete() || in.component->initialize(nullptr) != abi::kResultOk ||
      in.controller->initialize(nullptr) != abi::kResultOk) {
    in.release_all();
    return Instance{};
  }
  return in;
}

inline void destroy(Instance& in) {
  in.component->terminate();
  in.controller->terminate();
  in.release_all();
}

inline std::optional<std::vector<std::uint8_t>> state_of(Instance& in) {
  host::MemoryStream out;
  if (in.component->getState(&out) != abi::kResultOk) return std::nullopt;
  return out.bytes;
}

inline bool load(Instance& in, const std::vector<std::uint8_t>& bytes) {
  host::MemoryStream from;
  from.bytes = bytes;
  return in.component->setState(&from) == abi::kResultOk;
}


// An instance's audio buses with their own memory, and the process record
// for one block over them.
struct Buses {
  std::vector<std::vector<std::vector<float>>> out_mem, in_mem;
  std::vector<std::vector<float*>> out_ptrs, in_ptrs;
  std::vector<abi::AudioBusBuffers> out_buses, in_buses;

  Buses(Instance& in, std::size_t frames) {
    const auto prepare = [&](abi::BusDirection dir, auto& mem, auto& ptrs, auto& buses) {
      const abi::int32 count = in.component->getBusCount(abi::kAudio, dir);
      mem.resize(static_cast<std::size_t>(std::max(count, 0)));
      ptrs.resize(mem.size());
      buses.resize(mem.size());
      for (std::size_t b = 0; b < mem.size(); ++b) {
        abi::BusInfo info{};
        in.component->getBusInfo(abi::kAudio, dir, static_cast<abi::int32>(b), info);
        mem[b].assign(static_cast<std::size_t>(std::max(info.channelCount, 0)), std::vector<float>(frames, 0.0f));
        for (auto& c : mem[b]) ptrs[b].push_back(c.data());
        buses[b] = abi::AudioBusBuffers{};
        buses[b].numChannels = static_cast<abi::int32>(mem[b].size());
        buses[b].channelBuffers32 = ptrs[b].data();
      }
    };
    prepare(abi::kOutput, out_mem, out_ptrs, out_buses);
    prepare(abi::kInput, in_mem, in_ptrs, in_buses);
  }

  abi::ProcessData data(abi::int32 mode, abi::int32 samples, host::ParamChanges& changes,
                        host::ParamChanges& out_changes, host::EventList& events) {
    abi::ProcessData d{};
    d.processMode = mode;
    d.symbolicSampleSize = abi::kSample32;
    d.numSamples = samples;
    d.numInputs = static_cast<abi::int32>(in_buses.size());
    d.numOutputs = static_cast<abi::int32>(out_buses.size());
    d.inputs = in_buses.data();
    d.outputs = out_buses.data();
    d.inputParameterChanges = &changes;
    d.outputParameterChanges = &out_changes;
    d.inputEvents = &events;
    return d;
  }
};

} // namespace zt41_host::vst3_instance
