// Fuzzes a saved state as the instrument loads it: the reader, the migration
// of older states and the parameter set's loading of values and persisted
// fields (MIDI map, AUTO GAIN curve, preset name, ...). Any bytes must be
// loaded or refused without a crash or a sanitizer report; what the instrument
// then saves must read without an entry left out and load back to the same
// saved state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostwire/params/maps.hpp"
#include "hostwire/state.hpp"
#include "hostwire/state_object.hpp"
#include "zt41_plugin/compat.hpp"
#include "zt41_plugin/params.hpp"
#include "zt41_plugin/zt41.hpp"

namespace hs = hostwire::state;
using zt41_plugin::params::Zt41Params;

namespace {

// The state an instance saves after loading `state` (migrated first).
hs::PluginState load_and_save(hs::PluginState state) {
  zt41_plugin::compat::filter_state(state);
  Zt41Params params;
  const auto maps = hostwire::params::ParamMaps::from(params);
  hs::apply_state(state, params, maps, std::nullopt);
  return hs::serialize_object(params, maps, zt41_plugin::Zt41::VERSION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto state = hs::deserialize_json(bytes, &error);
  if (!state) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // What was read writes and reads back whole.
  const auto text = hs::write_json(*state);
  if (!text) std::abort();
  std::vector<std::string> skipped;
  const auto reread = hs::deserialize_json(*text, nullptr, &skipped);
  if (!reread || !skipped.empty() || !(*reread == *state)) std::abort();

  const auto saved = load_and_save(*state);
  const auto saved_text = hs::write_json(saved);
  if (!saved_text) std::abort();
  const auto loaded = hs::deserialize_json(*saved_text, nullptr, &skipped);
  if (!loaded || !skipped.empty()) std::abort();
  if (!(load_and_save(*loaded) == saved)) std::abort();
  return 0;
}
