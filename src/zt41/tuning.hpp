#pragma once
// Oscillator tuning: the RANGE switch positions.
#include <cstdint>
#include <string_view>

namespace zt41::tuning {

// Footage positions of an oscillator's RANGE switch, lowest first. The
// numeric values and the names are part of the panel's stored text form.
enum class Range : std::uint8_t { Lo = 0, R32 = 1, R16 = 2, R8 = 3, R4 = 4, R2 = 5 };

// Variant name of a range ("Lo", "R32", ... "R2"); part of the stored text form.
constexpr std::string_view name(Range r) noexcept {
  switch (r) {
  case Range::Lo: return "Lo";
  case Range::R32: return "R32";
  case Range::R16: return "R16";
  case Range::R8: return "R8";
  case Range::R4: return "R4";
  case Range::R2: return "R2";
  }
  return "?";
}

} // namespace zt41::tuning
