#pragma once
// The host-side context handed to the editor.
//
// A format that has the host called on its own (UI) thread says so
// (`run_on_host_thread`, VST3's component handler): the editor makes each
// value the instance's at once (`apply_parameter_normalized`) and leaves
// telling the host as work the context runs on the host's thread after each
// `wake_host_thread`. A context that does not (CLAP, whose gestures travel as
// output events of the next process or flush the editor may ask for from any
// thread; a test's) takes every slot on any thread but the audio thread.
#include "hostwire/params/internals.hpp"
#include "hostwire/state.hpp"

#include <cstdint>
#include <memory>

namespace hostwire::context::gui {

// Which format hosts the instance (1 is used by neither wrapper).
enum class HostApi : std::uint8_t { Clap = 0, Vst3 = 2 };

// Work the editor leaves for the host's thread: its calls of the context's
// slots, in the order it made them.
class HostThreadWork {
public:
  virtual ~HostThreadWork() = default;
  // On the host's thread, after a wake.
  virtual void run() = 0;
};

class GuiContext {
public:
  virtual ~GuiContext() = default;

  // 1.
  virtual HostApi plugin_api() const = 0;
  // 2. Whether the window system's occlusion reports for the window can be trusted.
  virtual bool native_window_occlusion_reliable() const = 0;
  // 3. Asks the host for the size the editor wants; the host's answer (VST3
  // away from the main thread: whether the request could be scheduled).
  virtual bool request_resize() = 0;
  // 4. Whether the answer also arrives through Editor::resize_result.
  virtual bool resize_response_will_follow() const = 0;
  // 5.-7. A host gesture; a parameter the instance does not know is ignored.
  virtual void raw_begin_set_parameter(params::internals::ParamPtr param) = 0;
  virtual void raw_set_parameter_normalized(params::internals::ParamPtr param, float normalized) = 0;
  virtual void raw_end_set_parameter(params::internals::ParamPtr param) = 0;
  // 8. The instance's current state.
  virtual state::PluginState get_state() = 0;
  // 9. Loads a state chosen in the editor, then tells the host that all values
  // may have changed.
  virtual void set_state(state::PluginState state) = 0;

  // 10. Whether slots 3 and 5 to 9 are to be called on the host's thread
  // only: then `work` (held weakly, the newest given) runs there after each
  // wake. Called on the host's thread as the editor opens. False: the slots
  // may be called on any thread, and nothing is run.
  virtual bool run_on_host_thread(std::weak_ptr<HostThreadWork> work) {
    (void)work;
    return false;
  }
  // 11. Asks for the work to run on the host's thread soon (after every
  // earlier wake's). Any thread; never blocks and never runs the work itself
  // (the caller may hold a lock the work takes). False when it could not be
  // asked now (ask again with the next request).
  virtual bool wake_host_thread() { return false; }

  // 12. Where slots wait for the host's thread: makes `normalized` the
  // parameter's value at once, for the sound and for the editor reading it
  // back, before the host hears of it through `tell_parameter_normalized`.
  // Any thread but the audio thread; never blocks for the host.
  virtual void apply_parameter_normalized(params::internals::ParamPtr param, float normalized) {
    (void)param;
    (void)normalized;
  }
  // 13. Tells the host of a value slot 12 made the instance's (the value
  // itself is not set again: the instance may have moved on since). A
  // context without slot 12 sets it here (slot 6).
  virtual void tell_parameter_normalized(params::internals::ParamPtr param, float normalized) {
    raw_set_parameter_normalized(param, normalized);
  }
};

} // namespace hostwire::context::gui
