#pragma once
// Unicode text helpers of the preset library: Unicode's default (language-
// neutral) full lower- and upper-casing, one character possibly becoming
// several, so that both sides of every comparison go through the same call;
// trimming and splitting at Unicode white space, character counts and lossy
// UTF-8 decoding. Case mappings come from utf8proc's tables (Unicode 15).
//
// Any thread; no shared state.
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace zt41_plugin::library {

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Full Unicode lower-casing; invalid bytes are replaced first.
std::string lower(std::string_view text);

// Full Unicode upper-casing; invalid bytes are replaced first.
std::string upper(std::string_view text);

// True when both texts are equal after lower-casing both.
bool same(std::string_view a, std::string_view b);

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text);

// The pieces of `text` between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> words(std::string_view text);

// The number of characters (Unicode scalar values; each U+FFFD that `lossy`
// would put for ill-formed bytes counts one).
std::size_t char_count(std::string_view text);

// True when `text` holds a control character (below 32, or 127 to 159).
bool has_control(std::string_view text);

// The UTF-8 bytes of one code point (U+FFFD for a surrogate, nothing above
// U+10FFFF).
std::string utf8_of(char32_t c);

// `pattern` with each "{}" replaced, in order, by the next argument (texts or
// integers); the library's messages are written this way.
inline void fill_arg(std::string& out, std::string_view s) { out += s; }
inline void fill_arg(std::string& out, const std::string& s) { out += s; }
inline void fill_arg(std::string& out, const char* s) { out += s; }
inline void fill_arg(std::string& out, std::integral auto n) { out += std::to_string(n); }

template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  const auto one = [&](const auto& arg) {
    const auto at = pattern.find("{}");
    out += pattern.substr(0, at);
    fill_arg(out, arg);
    pattern.remove_prefix(at + 2);
  };
  (one(args), ...);
  out += pattern;
  return out;
}

// Code points of `text` (invalid bytes as U+FFFD).
std::u32string code_points(std::string_view text);

} // namespace zt41_plugin::library
