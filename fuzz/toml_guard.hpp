#pragma once
// Inputs the TOML fuzz targets pass over while Debian's toml++ 3.3.0 reaches
// __builtin_unreachable when one of these characters stands where white space
// may: U+00A1-U+0499, U+2C4E-U+3047 (but U+3000) and U+FAF6-U+FEFE. Until our
// readers refuse such text first, a text holding any of them anywhere is
// skipped, so that fuzzing gets past this known fault to others.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz_guard {

inline bool holds_unsafe_toml_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) n = 4, cp = b & 0x07u;
    else if (b >= 0xE0) n = 3, cp = b & 0x0Fu;
    else if (b >= 0xC0) n = 2, cp = b & 0x1Fu;
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    if ((cp >= 0x00A1 && cp <= 0x0499) || (cp >= 0x2C4E && cp <= 0x3047 && cp != 0x3000) ||
        (cp >= 0xFAF6 && cp <= 0xFEFE))
      return true;
    i += n;
  }
  return false;
}

}  // namespace fuzz_guard
