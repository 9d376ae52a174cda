#pragma once
// What one process call may ask of the host. Valid for that call only, used only
// inside `process` on the audio thread; nothing here allocates.
#include "hostwire/audio_setup.hpp"
#include "hostwire/midi.hpp"
#include "hostwire/params/internals.hpp"
#include "hostwire/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hostwire::context::process {

// Changes recorded for the host per sub-block.
inline constexpr std::size_t MAX_OWN_PARAM_CHANGES = 1024;

class ProcessContext {
public:
  virtual ~ProcessContext() = default;

  // The next event of the sub-block in host order; none when used up.
  virtual std::optional<midi::NoteEvent> pop_event() noexcept = 0;
  // The instance's current render mode (a CLAP host may change it at any time).
  virtual audio_setup::RenderMode render_mode() const noexcept = 0;
  // Sets the parameter as if the host had automated it and records the change
  // for the host. False when the parameter is unknown (nothing set), when the
  // host gave no output list, or when MAX_OWN_PARAM_CHANGES were already
  // recorded in this sub-block (in the last two cases the value is still set).
  virtual bool set_parameter_normalized(params::internals::ParamPtr param, std::uint32_t timing,
                                        float normalized) noexcept = 0;
  virtual const transport::Transport& host_transport() const noexcept = 0;
  // Queues an event for the host (CLAP passes on VoiceEnded only).
  virtual void emit_event(const midi::NoteEvent& event) noexcept = 0;
};

} // namespace hostwire::context::process
