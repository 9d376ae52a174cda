// Fuzzes the saved-state reader: any input must be read or refused without a
// crash, a sanitizer report or an escaping exception, and a state that reads
// must write and read back to the same record with nothing left out.
#include "hostwire/state.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  // A number beyond the 32-bit float range is left out, never kept as infinity.
  if (!all_finite(*state)) std::abort();
  const auto text = hostwire::state::write_json(*state);
  if (!text) std::abort();  // everything the reader accepts is valid UTF-8
  std::vector<std::string> skipped;
  const auto again = hostwire::state::deserialize_json(*text, nullptr, &skipped);
  if (!again || !skipped.empty() || !(*again == *state)) std::abort();
  const auto text_again = hostwire::state::write_json(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
