/*
 * Moves parameter values and fields between a running instance and a PluginState, with JSON text
 * at the outer end of both directions. Saving runs serialize_json, serialize_object, then
 * write_json. Restoring runs read_from_host, then apply_state, with the plug-in's migration
 * between them when deserialize_object is the caller. Both directions reach a parameter in two
 * steps, text id to hash and hash to pointer, and skip an id that fails to resolve.
 */
#include "hostwire/state_object.hpp"

#include "hostwire/log.hpp"

namespace hostwire::state {

using params::internals::ParamKind;

PluginState serialize_object(const params::Params& params, const params::ParamMaps& maps,
                             std::string_view version) {
  PluginState state;
  state.version = version;
  for (const auto& [id, hash] : maps.hash_by_id) {
    const auto found = maps.ptr_by_hash.find(hash);
    if (found == maps.ptr_by_hash.end()) continue;
    const auto& ptr = found->second;
    ParamValue value;
    switch (ptr.kind()) {
    case ParamKind::Float: value = ptr.as_float()->unmodulated_value(); break;
    case ParamKind::Int: value = ptr.as_int()->unmodulated_value(); break;
    case ParamKind::Bool: value = ptr.as_bool()->unmodulated_value(); break;
    case ParamKind::Enum: {
      const auto* e = ptr.as_enum();
      // The stable id is preferred because it still names the same variant after variants are
      // reordered, which an index does not.
      if (const auto sid = e->unmodulated_plain_id()) value = std::string(*sid);
      else value = e->unmodulated_value();
      break;
    }
    }
    state.params.insert_or_assign(id, std::move(value));
  }
  state.fields = params.serialize_fields();
  return state;
}

std::expected<std::string, std::string> serialize_json(const params::Params& params,
                                                       const params::ParamMaps& maps,
                                                       std::string_view version) {
  auto json = write_json(serialize_object(params, maps, version));
  if (!json) return std::unexpected("Could not format as JSON: a text is not valid UTF-8");
  return std::move(*json);
}

std::optional<PluginState> read_from_host(std::string_view bytes) {
  std::string error;
  std::vector<std::string> skipped;
  auto state = deserialize_json(bytes, &error, &skipped);
  // Only a refusal returns none; a state with entries left out is still returned, after its
  // warnings.
  if (!state) {
    log::warn("Saved state refused: " + error);
    return std::nullopt;
  }
  for (const auto& line : skipped) log::warn("Saved state: left out " + line);
  return state;
}

void apply_state(const PluginState& state, params::Params& params, const params::ParamMaps& maps,
                 const std::optional<audio_setup::BlockSetup>& setup) {
  // The loop follows the saved entries, so a parameter absent from the state keeps its current
  // value and its smoother is not reset.
  for (const auto& [id, value] : state.params) {
    const auto hash = maps.hash_by_id.find(id);
    if (hash == maps.hash_by_id.end()) continue;
    const auto found = maps.ptr_by_hash.find(hash->second);
    if (found == maps.ptr_by_hash.end()) continue;
    const auto& ptr = found->second;
    switch (ptr.kind()) {
    case ParamKind::Float:
      // A value that is not finite is refused by the setter.
      if (const auto* v = std::get_if<float>(&value)) ptr.as_float()->set_plain_value(*v);
      break;
    case ParamKind::Int:
      if (const auto* v = std::get_if<std::int32_t>(&value)) ptr.as_int()->set_plain_value(*v);
      break;
    case ParamKind::Bool:
      if (const auto* v = std::get_if<bool>(&value)) ptr.as_bool()->set_plain_value(*v);
      break;
    case ParamKind::Enum:
      // Both tags are valid here, since serialize_object writes an index for a type without ids
      // and a text otherwise.
      if (const auto* v = std::get_if<std::int32_t>(&value)) ptr.as_enum()->set_plain_value(*v);
      else if (const auto* s = std::get_if<std::string>(&value)) ptr.as_enum()->set_from_id(*s);
      break;
    }
    // This follows the switch so that the reset sees the restored value. A parameter with a
    // mismatched tag gets here too, its value unchanged.
    if (setup) ptr.update_smoother(true, setup->sample_rate);
  }
  params.deserialize_fields(state.fields);
}

} // namespace hostwire::state
