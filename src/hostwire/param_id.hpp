#pragma once
// The numeric host id of a parameter's text id. Hosts store these ids with their
// automation, so the text ids are permanent.
#include <cstdint>
#include <string_view>

namespace hostwire {

// h = h * 31 + byte over the UTF-8 bytes (wrapping at 32 bits), top bit cleared.
constexpr std::uint32_t param_id_hash(std::string_view id) noexcept {
  std::uint32_t h = 0;
  for (const char c : id) h = h * 31u + static_cast<std::uint8_t>(c);
  return h & 0x7FFFFFFFu;
}

} // namespace hostwire
