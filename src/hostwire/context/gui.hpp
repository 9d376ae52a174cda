#pragma once
// The host-side context handed to the editor. Every slot is safe from any thread.
#include "hostwire/params/internals.hpp"
#include "hostwire/state.hpp"

#include <cstdint>

namespace hostwire::context::gui {

// Which format hosts the instance (1 is used by neither wrapper).
enum class HostApi : std::uint8_t { Clap = 0, Vst3 = 2 };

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
};

} // namespace hostwire::context::gui
