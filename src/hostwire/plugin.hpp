#pragma once
// The contract between a format wrapper and the plug-in type it wraps. Dispatch
// on the plug-in type is static: a wrapper is a template over one type that
// satisfies `Plugin`.
#include "hostwire/audio_setup.hpp"
#include "hostwire/buffer.hpp"
#include "hostwire/context/gui.hpp"
#include "hostwire/context/init.hpp"
#include "hostwire/context/process.hpp"
#include "hostwire/editor.hpp"
#include "hostwire/log.hpp"
#include "hostwire/module_starts.hpp"
#include "hostwire/param_id.hpp"
#include "hostwire/params/params.hpp"
#include "hostwire/state.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hostwire::plugin {

// The result of one process call.
struct ProcessResult {
  enum class Kind : std::uint8_t { Error, Normal, Tail, KeepAlive };
  Kind kind = Kind::Normal;
  std::uint32_t tail_samples = 0;    // Kind::Tail
  std::string_view message;          // Kind::Error; a fixed text

  static constexpr ProcessResult error(std::string_view message) noexcept { return {Kind::Error, 0, message}; }
  // The host may stop calling while its input is silent.
  static constexpr ProcessResult normal() noexcept { return {Kind::Normal, 0, {}}; }
  // The plug-in still sounds for `samples` samples.
  static constexpr ProcessResult tail(std::uint32_t samples) noexcept { return {Kind::Tail, samples, {}}; }
  // The plug-in must keep being called.
  static constexpr ProcessResult keep_alive() noexcept { return {Kind::KeepAlive, 0, {}}; }
  friend constexpr bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// Auxiliary buffers of the current sub-block, one per port in layout order.
struct AuxBuffers {
  std::span<buffer::Buffer> inputs;
  std::span<buffer::Buffer> outputs;
};

// A parameter change the plug-in made on the audio thread.
struct OwnParamChange {
  std::uint32_t param_hash;  // host parameter id
  std::uint32_t timing;      // samples from the start of the sub-block
  float normalized;
};

// Which note and MIDI events a plug-in takes or sends.
enum class MidiConfig : std::uint8_t {
  None,     // no note port
  Basic,    // notes and note expressions
  MidiCCs,  // also every MIDI channel message: pressure, pitch bend, controllers, program change
};

// Runs a plug-in task (the tasks carry no data) on the shared background thread
// or on the host's main thread. Each function holds a shared reference to its
// wrapper instance.
struct AsyncExecutor {
  std::function<void()> execute_background;
  std::function<void()> execute_gui;
  // Tells the host the instance's saved state changed in a way no parameter
  // shows (so it asks to save before closing). Any thread, including the
  // audio thread: it allocates nothing and never blocks; the host is told
  // later on its main thread. Empty in tests that build a plug-in alone.
  std::function<void()> mark_dirty;
};

// The plug-in type's operations and constants, in the order of an instance's life:
// default construction; `params`; `editor`; `task_executor`; `filter_state`;
// `initialize`; `reset`; `process`; `deactivate`. Calls of `editor`,
// `initialize`, `reset`, `process` and `deactivate` hold the plug-in mutex;
// `reset` and `process` run with denormal flush-to-zero on.
template <class P>
concept Plugin =
    std::default_initializable<P> &&
    requires(P& p, state::PluginState& state, const audio_setup::AudioIOLayout& layout,
             const audio_setup::BlockSetup& setup, context::init::InitContext& init,
             buffer::Buffer& main, AuxBuffers aux, context::process::ProcessContext& process,
             AsyncExecutor executor) {
      { P::NAME } -> std::convertible_to<std::string_view>;
      { P::VENDOR } -> std::convertible_to<std::string_view>;
      { P::URL } -> std::convertible_to<std::string_view>;
      { P::VERSION } -> std::convertible_to<std::string_view>;
      { P::CLAP_ID } -> std::convertible_to<std::string_view>;
      { P::CLAP_DESCRIPTION } -> std::convertible_to<std::string_view>;
      { P::CLAP_MANUAL_URL } -> std::convertible_to<std::string_view>;
      { P::CLAP_SUPPORT_URL } -> std::convertible_to<std::string_view>;
      std::span<const std::string_view>(P::CLAP_FEATURES);
      // VST3 identity: the 16-byte class id (no terminator), the subcategories
      // by their VST3 names ("Instrument", "Synth" ...) and the maker's e-mail.
      std::span<const char, 16>(P::VST3_CLASS_ID);
      std::span<const std::string_view>(P::VST3_SUBCATEGORIES);
      { P::EMAIL } -> std::convertible_to<std::string_view>;
      // The first layout is a new instance's.
      std::span<const audio_setup::AudioIOLayout>(P::AUDIO_IO_LAYOUTS);
      { P::MIDI_INPUT } -> std::convertible_to<MidiConfig>;
      { P::MIDI_OUTPUT } -> std::convertible_to<MidiConfig>;
      { P::SAMPLE_ACCURATE_AUTOMATION } -> std::convertible_to<bool>;
      { P::HARD_REALTIME_ONLY } -> std::convertible_to<bool>;
      // The shared parameter set; read once at creation (its order is the host's).
      { p.params() } -> std::convertible_to<std::shared_ptr<params::Params>>;
      // Called once at creation; no window opens until the host asks.
      { p.editor(executor) } -> std::convertible_to<std::unique_ptr<editor::Editor>>;
      // The function that runs one plug-in task.
      { p.task_executor() } -> std::convertible_to<std::function<void()>>;
      // Rewrites a loaded state before it is applied.
      { P::filter_state(state) };
      // At activation and after every state load while a setup is known; false
      // refuses the activation.
      { p.initialize(layout, setup, init) } -> std::same_as<bool>;
      { p.reset() };
      // Once per sub-block on the audio thread.
      { p.process(main, aux, process) } -> std::same_as<ProcessResult>;
      { p.deactivate() };
    };

// The module's start (the CLAP entry's init, VST3 ModuleEntry): counted, so
// that only the end of the last open start runs the module's end (see
// ModuleStarts, which both formats share).
inline void module_start() noexcept { ModuleStarts::module().start(); }

// One end of the module (the CLAP entry's deinit, VST3 ModuleExit), `call`
// naming it for the log. Only the end that closes the last open start is the
// module's end: it runs P's static `module_end()` when P has one, which
// finishes what must not be lost when the host unloads the module and exits
// (it may block while such work waits). An end while other starts are open
// returns at once. A stray end (no start open) ends nothing, logs one line
// and returns false: instances of a host that never started the module may
// still need what it would end, and what waits is finished all the same at
// the next last end, or by whatever P runs at the process's exit. Never
// throws.
template <class P>
bool module_end(std::string_view call) noexcept {
  switch (ModuleStarts::module().end()) {
    case ModuleStarts::End::Inner:
      return true;
    case ModuleStarts::End::Stray:
      try {
        log::warn(std::string(call) + " called with no start of the module open; nothing ends");
      } catch (...) {
      }
      return false;
    case ModuleStarts::End::Last:
      break;
  }
  if constexpr (requires { P::module_end(); }) {
    try {
      P::module_end();
    } catch (...) {
    }
  }
  return true;
}

} // namespace hostwire::plugin
