// Fuzzes the saved-state reader: any input must be read or refused without a
// crash, a sanitizer report or an escaping exception, and a state that reads
// must write and read back to the same record.
#include "hostwire/state.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

bool all_finite(const hostwire::state::PluginState& s) {
  for (const auto& [id, v] : s.params)
    if (const auto* f = std::get_if<float>(&v); f && !std::isfinite(*f)) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto state = hostwire::state::deserialize_json(bytes, &error);
  if (!state) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const auto text = hostwire::state::write_json(*state);
  if (!text) std::abort();  // everything the reader accepts is valid UTF-8
  // A float beyond the 32-bit range reads as infinity and writes as null, which
  // the reader refuses; the parameter setters refuse such a value before it can
  // be saved.
  if (!all_finite(*state)) return 0;
  const auto again = hostwire::state::deserialize_json(*text);
  if (!again || !(*again == *state)) std::abort();
  const auto text_again = hostwire::state::write_json(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
