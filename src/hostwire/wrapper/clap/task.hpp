#pragma once
// The main-thread work of one CLAP instance: small fixed-size records, so the
// audio thread can queue them without allocating.
#include <cstdint>

namespace hostwire::wrapper::clap {

struct Task {
  enum class Kind : std::uint8_t {
    RunPluginTask,      // the plug-in's task function, under its own mutex
    AllValuesChanged,   // Editor::param_values_changed
    ValueChanged,       // Editor::param_value_changed (host_id, value)
    ModulationChanged,  // Editor::param_modulation_changed (host_id, value)
    LatencyChanged,     // tell the host the latency changed
    VoiceInfoChanged,   // the host's voice-info `changed`
    RescanValues,       // the host's params `rescan` of values
    Reinitialize,       // re-initialise and reset after a state applied off the main thread
    MarkDirty,          // the host's state `mark_dirty`
    WriteRefusals,      // log the host mistakes recorded and not yet logged
  };
  Kind kind = Kind::RescanValues;
  std::uint32_t host_id = 0;
  float value = 0.0f;  // normalized value or modulation offset
};

// A parameter gesture from the editor waiting for the host.
struct OutputParamEvent {
  enum class Kind : std::uint8_t { BeginGesture, SetValue, EndGesture };
  Kind kind = Kind::BeginGesture;
  std::uint32_t host_id = 0;
  double plain = 0.0;  // SetValue: the CLAP plain value
};

} // namespace hostwire::wrapper::clap
