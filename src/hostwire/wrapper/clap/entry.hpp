#pragma once
// The module's CLAP entry record and plug-in factory for one plug-in type.
// A module exports them with HOSTWIRE_CLAP_EXPORT(PluginType) in exactly one
// source file; the module should be linked so that only `clap_entry` is
// exported and so that it is never unloaded (threads such as "bg-worker" may
// still be finishing when the host closes it).
//
// Threads: every function here may be called from any host thread; the entry's
// init and deinit never concurrently with any other call into the module. A
// host may call init more than once, each matched by a deinit; the starts are
// counted with VST3's (see hostwire/module_starts.hpp).
#include "hostwire/log.hpp"
#include "hostwire/wrapper/clap/wrapper.hpp"

#include <cstring>

namespace hostwire::wrapper::clap {

template <plugin::Plugin P>
struct Entry {
  // Sets the logger up (once per process; later calls change nothing) and
  // counts a start of the module. True every time.
  static bool init(const char*) noexcept {
    log::setup_logger();
    plugin::module_start();
    return true;
  }
  // Ends a start of the module; the last open start's end is the module's
  // end (see plugin::module_end).
  static void deinit() noexcept { (void)plugin::module_end<P>("clap_entry.deinit"); }
  static const void* get_factory(const char* id) noexcept {
    if (id == nullptr || std::string_view(id) != PLUGIN_FACTORY_ID) return nullptr;
    return &factory;
  }

  // Built on first use, kept until the module is unloaded.
  static const PluginDescriptor& descriptor() {
    static const PluginDescriptor* d = new PluginDescriptor(std::type_identity<P>{});
    return *d;
  }

  static std::uint32_t get_plugin_count(const clap_plugin_factory_t*) noexcept { return 1; }
  static const clap_plugin_descriptor_t* get_plugin_descriptor(const clap_plugin_factory_t*,
                                                               std::uint32_t index) noexcept {
    return index == 0 ? descriptor().record() : nullptr;
  }
  static const clap_plugin_t* create_plugin(const clap_plugin_factory_t*, const clap_host_t* host,
                                            const char* plugin_id) noexcept {
    if (plugin_id == nullptr || host == nullptr) return nullptr;
    if (std::strcmp(plugin_id, descriptor().id().c_str()) != 0) return nullptr;
    return Wrapper<P>::create(host)->clap_plugin();
  }

  static constexpr clap_plugin_factory_t factory{&get_plugin_count, &get_plugin_descriptor, &create_plugin};
  static constexpr clap_plugin_entry_t entry{VERSION, &init, &deinit, &get_factory};
};

} // namespace hostwire::wrapper::clap

// Defines the exported entry record `clap_entry` for plug-in type P.
#define HOSTWIRE_CLAP_EXPORT(P)                                                                          \
  extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry =              \
      ::hostwire::wrapper::clap::Entry<P>::entry;
