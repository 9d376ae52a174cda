#pragma once
// Taking a saved state from a running instance and applying one to it.
#include "hostwire/audio_setup.hpp"
#include "hostwire/params/maps.hpp"
#include "hostwire/state.hpp"

#include <expected>
#include <optional>
#include <string>

namespace hostwire::state {

// Every parameter's unmodulated value by text id (never its modulation), the
// set's persisted fields and `version`.
PluginState serialize_object(const params::Params& params, const params::ParamMaps& maps,
                             std::string_view version);

// The JSON bytes of `serialize_object`, or "Could not format as JSON: ...".
std::expected<std::string, std::string> serialize_json(const params::Params& params,
                                                       const params::ParamMaps& maps,
                                                       std::string_view version);

// Applies an already migrated state in place: each known parameter whose kind
// matches the value's tag gets the value, unknown ids and mismatched tags are
// skipped; with a block setup (the instance has been activated) each parameter
// found has its smoother reset at the setup's sample rate; then the fields are
// restored.
void apply_state(const PluginState& state, params::Params& params, const params::ParamMaps& maps,
                 const std::optional<audio_setup::BlockSetup>& setup);

// Reads the state bytes a host hands over (`deserialize_json`), logging a
// refusal, or each entry left out, as one warning line. Any thread but the
// audio thread.
std::optional<PluginState> read_from_host(std::string_view bytes);

// Runs the plug-in's migration `P::filter_state` on `state`, then applies it.
// Always true.
template <class P>
bool deserialize_object(PluginState& state, params::Params& params, const params::ParamMaps& maps,
                        const std::optional<audio_setup::BlockSetup>& setup) {
  P::filter_state(state);
  apply_state(state, params, maps, setup);
  return true;
}

} // namespace hostwire::state
