#pragma once
// One VST3 instance of a bundle as a host makes it: the bundle's library
// opened (ModuleEntry with the dlopen handle, GetPluginFactory), the first
// class created and initialised, its state read and loaded.
#include "vst3_host.hpp"

#include "hostwire/wrapper/vst3/abi.hpp"

#include <dlfcn.h>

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

// A created and initialised instance of the factory's first class, or one
// that is not complete (and already released).
inline Instance create(abi::IPluginFactory* f) {
  Instance in;
  abi::PClassInfo info{};
  void* obj = nullptr;
  if (f->getClassInfo(0, &info) != abi::kResultOk ||
      f->createInstance(info.cid, id_of(abi::IComponent_iid), &obj) != abi::kResultOk || obj == nullptr)
    return in;
  in.component = static_cast<abi::IComponent*>(obj);
  in.processor = ask<abi::IAudioProcessor>(in.component, abi::IAudioProcessor_iid);
  in.controller = ask<abi::IEditController>(in.component, abi::IEditController_iid);
  in.mapping = ask<abi::IMidiMapping>(in.component, abi::IMidiMapping_iid);
  in.notes = ask<abi::INoteExpressionController>(in.component, abi::INoteExpressionController_iid);
  in.units = ask<abi::IUnitInfo>(in.component, abi::IUnitInfo_iid);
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


} // namespace zt41_host::vst3_instance
