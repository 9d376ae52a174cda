#include "zt41_plugin/library/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <utf8proc.h>

#include "kelmer_materials/utf8.hpp"

namespace zt41_plugin::library {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The next character of `p[0, n)` from `i`, advancing `i`. An ill-formed
// sequence gives U+FFFD for each maximal subpart (a lead byte with as many of
// its continuation bytes as are valid), the replacement rule of the Unicode
// standard and of every browser: "\xE2\x82" is one U+FFFD, "\xED\xA0\x80"
// (an encoded surrogate) three.
char32_t next(const unsigned char* p, std::size_t n, std::size_t& i) noexcept {
  const unsigned char b = p[i++];
  if (b < 0x80) return b;
  int more = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1;
    c = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2;
    c = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3;
    c = b & 0x07u;
    if (b == 0xF0) lo = 0x90;       // no overlong forms
    else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return REPLACEMENT;
  }
  for (; more > 0; --more) {
    if (i >= n || p[i] < lo || p[i] > hi) return REPLACEMENT;
    c = (c << 6) | (p[i++] & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
  }
  return c;
}

// Calls f(code point, start, end) for each character.
template <typename F>
void each_char(std::string_view text, F f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next(p, text.size(), i);
    f(c, start, i);
  }
}

// UTF-8 of one scalar value (the kit's encoder: a surrogate or a value beyond
// U+10FFFF becomes U+FFFD, which the callers here never hand it).
void append(std::string& out, char32_t c) { kelmer_materials::utf8::append(out, c); }

// The White_Space property (Unicode 15).
bool white(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

utf8proc_category_t category(char32_t c) noexcept {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

struct Range {
  char32_t first, last;
};

bool in(std::span<const Range> ranges, char32_t c) noexcept {
  return std::any_of(ranges.begin(), ranges.end(), [c](Range r) { return c >= r.first && c <= r.last; });
}

// Letters that count as lower- or upper-case without being in the categories
// Ll or Lu (Other_Lowercase and Other_Uppercase of Unicode 15): ordinal
// indicators, modifier letters, Roman numerals, circled and squared letters.
constexpr std::array<Range, 31> OTHER_CASED{{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},
    {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},
    {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},
    {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780},
    {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
}};

// The Cased property: what decides whether a capital sigma ends a word.
bool cased(char32_t c) noexcept {
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_LL || k == UTF8PROC_CATEGORY_LU || k == UTF8PROC_CATEGORY_LT ||
         in(OTHER_CASED, c);
}

// Punctuation that may stand inside a word (apostrophes, full stops, colons,
// middle dots): with the marks, format characters and modifiers these are
// the Case_Ignorable characters that a word's letters may be spread over.
constexpr std::array<Range, 16> IN_WORD{{
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00B7, 0x00B7}, {0x0387, 0x0387},
    {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027},
    {0xFE13, 0xFE13}, {0xFE52, 0xFE52}, {0xFE55, 0xFE55}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E},
    {0xFF1A, 0xFF1A},
}};

bool case_ignorable(char32_t c) noexcept {
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_ME || k == UTF8PROC_CATEGORY_CF ||
         k == UTF8PROC_CATEGORY_LM || k == UTF8PROC_CATEGORY_SK || in(IN_WORD, c);
}

// True when the first character from `i` on, stepping by `step` over
// case-ignorable ones, is cased.
bool cased_beside(const std::u32string& s, std::size_t i, int step) noexcept {
  for (;;) {
    if (step < 0 ? i == 0 : i + 1 >= s.size()) return false;
    i = step < 0 ? i - 1 : i + 1;
    if (case_ignorable(s[i])) continue;
    return cased(s[i]);
  }
}

} // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  each_char(bytes, [&](char32_t c, std::size_t, std::size_t) { append(out, c); });
  return out;
}

// Unicode's default full lower-casing: each character's own lower case, but a
// capital I with a dot above becomes i followed by the combining dot (so the
// dot is kept), and a capital sigma that ends a word becomes the final sigma.
// No language's own rules apply (no Turkish dotless i, no Lithuanian dots).
std::string lower(std::string_view text) {
  const std::u32string s = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c == 0x0130) {
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append(out, cased_beside(s, i, -1) && !cased_beside(s, i, 1) ? 0x03C2 : 0x03C3);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// Unicode's default full upper-casing: a lower-case or title-case letter whose
// case folding is several characters (sharp s, the ligatures, Greek letters
// with iota subscript, ...) becomes the upper case of each of them: "ß" gives
// "SS"; every other character its own upper case.
std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    const auto k = category(c);
    if (k == UTF8PROC_CATEGORY_LL || k == UTF8PROC_CATEGORY_LT) {
      std::array<utf8proc_int32_t, 4> folded{};
      int last = 0;
      const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded.data(),
                                             folded.size(), UTF8PROC_CASEFOLD, &last);
      if (n > 1 && n <= static_cast<utf8proc_ssize_t>(folded.size())) {
        for (utf8proc_ssize_t j = 0; j < n; ++j)
          append(out, static_cast<char32_t>(utf8proc_toupper(folded[static_cast<std::size_t>(j)])));
        return;
      }
    }
    append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  });
  return out;
}

bool same(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  each_char(text, [&](char32_t c, std::size_t, std::size_t e) {
    if (!white(c)) end = e;
  });
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  bool found = false;
  each_char(text, [&](char32_t c, std::size_t s, std::size_t) {
    if (!found && !white(c)) {
      begin = s;
      found = true;
    }
  });
  return trim_end(text.substr(begin));
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  each_char(text, [&](char32_t c, std::size_t s, std::size_t) {
    if (white(c)) {
      if (in_word) out.push_back(text.substr(start, s - start));
      in_word = false;
    } else if (!in_word) {
      start = s;
      in_word = true;
    }
  });
  if (in_word) out.push_back(text.substr(start));
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  each_char(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

bool has_control(std::string_view text) {
  bool found = false;
  each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    if (c < 32 || (c >= 127 && c <= 159)) found = true;
  });
  return found;
}

// A surrogate gives U+FFFD; a value above U+10FFFF is no character and gives
// nothing.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c <= 0x10FFFF) append(out, c >= 0xD800 && c <= 0xDFFF ? REPLACEMENT : c);
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  each_char(text, [&](char32_t c, std::size_t, std::size_t) { out += c; });
  return out;
}

} // namespace zt41_plugin::library
