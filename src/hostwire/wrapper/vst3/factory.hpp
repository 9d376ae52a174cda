#pragma once
// The module's VST3 factory for one plug-in type, and the three exported entry
// functions. A module exports them with HOSTWIRE_VST3_EXPORT(PluginType) in
// exactly one source file, linked (like the CLAP entry) so that only the entry
// symbols are exported and the module is never unloaded.
//
// Threads: any host thread; reference counts are atomic.
#include "hostwire/log.hpp"
#include "hostwire/wrapper/vst3/abi.hpp"
#include "hostwire/wrapper/vst3/plugin_info.hpp"
#include "hostwire/wrapper/vst3/ref_count.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace hostwire::wrapper::vst3 {

// One heap object per GetPluginFactory call. The IPluginFactory3 table begins
// with the IPluginFactory2 table, which begins with the IPluginFactory table,
// so one object pointer serves all three ids.
template <plugin::Plugin P>
class Factory final : public abi::IPluginFactory3 {
public:
  // Null when the allocation fails.
  static Factory* make() noexcept { return new (std::nothrow) Factory(); }

  abi::tresult queryInterface(const abi::TUID iid, void** obj) noexcept override {
    return answer_query(static_cast<abi::IPluginFactory3*>(this), iid, obj,
                        {abi::FUnknown_iid, abi::IPluginFactory_iid, abi::IPluginFactory2_iid,
                         abi::IPluginFactory3_iid});
  }
  abi::uint32 addRef() noexcept override { return refs_.add(); }
  abi::uint32 release() noexcept override {
    const abi::uint32 left = refs_.drop();
    if (left == 0) delete this;
    return left;
  }

  abi::tresult getFactoryInfo(abi::PFactoryInfo* info) noexcept override {
    if (info == nullptr) return abi::kInvalidArgument;
    *info = info_.create_factory_info();
    return abi::kResultOk;
  }
  abi::int32 countClasses() noexcept override { return 1; }
  abi::tresult getClassInfo(abi::int32 index, abi::PClassInfo* info) noexcept override {
    if (index != 0 || info == nullptr) return abi::kInvalidArgument;
    *info = info_.create_class_info();
    return abi::kResultOk;
  }
  abi::tresult getClassInfo2(abi::int32 index, abi::PClassInfo2* info) noexcept override {
    if (index != 0 || info == nullptr) return abi::kInvalidArgument;
    *info = info_.create_class_info_2();
    return abi::kResultOk;
  }
  abi::tresult getClassInfoUnicode(abi::int32 index, abi::PClassInfoW* info) noexcept override {
    if (index != 0 || info == nullptr) return abi::kInvalidArgument;
    *info = info_.create_class_info_unicode();
    return abi::kResultOk;
  }
  abi::tresult setHostContext(abi::FUnknown*) noexcept override { return abi::kResultOk; }

  // A new instance answering `iid` with one of its tables; the caller holds
  // the only reference. An id the instance does not answer gives
  // kInvalidArgument and null.
  abi::tresult createInstance(abi::FIDString cid, abi::FIDString iid, void** obj) noexcept override {
    if (cid == nullptr || obj == nullptr) return abi::kInvalidArgument;
    *obj = nullptr;
    if (std::memcmp(cid, info_.cid.data(), info_.cid.size()) != 0) return abi::kInvalidArgument;
    Wrapper<P>* wrapper = nullptr;
    try {
      wrapper = Wrapper<P>::make();
    } catch (...) {
      return abi::kOutOfMemory;
    }
    const abi::tresult found = wrapper->query(iid, obj);
    wrapper->release();
    return found == abi::kResultOk ? abi::kResultOk : abi::kInvalidArgument;
  }

  abi::uint32 ref_count() const noexcept { return refs_.load(); }

private:
  Factory() : info_(PluginInfo::of<P>()) {}
  ~Factory() = default;

  RefCount refs_;
  PluginInfo info_;
};

// The three entry functions' bodies.
template <plugin::Plugin P>
struct Exports {
  static abi::IPluginFactory* get_plugin_factory() noexcept {
    return static_cast<abi::IPluginFactory3*>(Factory<P>::make());
  }
  // Sets the logger up (once per process) and counts a start of the module,
  // with the CLAP entry's; the library handle is not used. True every time.
  static bool module_entry(void*) noexcept {
    log::setup_logger();
    plugin::module_start();
    return true;
  }
  // Ends a start of the module; the last open start's end is the module's
  // end (see plugin::module_end). False for an exit with no start open,
  // which ends nothing.
  static bool module_exit() noexcept { return plugin::module_end<P>("ModuleExit"); }
};

} // namespace hostwire::wrapper::vst3

// Defines the exported `GetPluginFactory`, `ModuleEntry` and `ModuleExit` for
// plug-in type P.
#define HOSTWIRE_VST3_EXPORT(P)                                                                      \
  extern "C" __attribute__((visibility("default"))) ::hostwire::wrapper::vst3::abi::IPluginFactory* \
  GetPluginFactory() {                                                                               \
    return ::hostwire::wrapper::vst3::Exports<P>::get_plugin_factory();                             \
  }                                                                                                  \
  extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void* handle) {                \
    return ::hostwire::wrapper::vst3::Exports<P>::module_entry(handle);                             \
  }                                                                                                  \
  extern "C" __attribute__((visibility("default"))) bool ModuleExit() {                             \
    return ::hostwire::wrapper::vst3::Exports<P>::module_exit();                                    \
  }
