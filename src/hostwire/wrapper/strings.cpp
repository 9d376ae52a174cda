#include "hostwire/wrapper/strings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace hostwire::wrapper {

void strlcpy(char* dest, std::size_t capacity, std::string_view text) noexcept {
  if (capacity == 0 || dest == nullptr) return;
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

namespace {

// Decodes one code point at `i`, advancing `i`; U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 1; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 2; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 3; cp = b0 & 0x07; min = 0x10000; }
  else return U'\uFFFD';
  for (std::size_t k = 0; k < len; ++k) {
    if (i >= s.size()) return U'\uFFFD';
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'\uFFFD';
  return cp;
}

} // namespace

void u16strlcpy(char16_t* dest, std::size_t capacity, std::string_view text) noexcept {
  if (capacity == 0 || dest == nullptr) return;
  // A NUL inside the text (not its last character) makes the copy refuse.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos && nul + 1 != text.size()) return;
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < text.size() && out + 1 < capacity) {
    const char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      dest[out++] = static_cast<char16_t>(0xD800 + (v >> 10));
      if (out + 1 < capacity) dest[out++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      dest[out++] = static_cast<char16_t>(cp);
    }
  }
  dest[out] = u'\0';
}

} // namespace hostwire::wrapper
