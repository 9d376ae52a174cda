#include "zt41_plugin/library/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zt41_plugin::library {

namespace {

icu::UnicodeString decoded(std::string_view bytes) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
}

std::string encoded(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Calls f(code point, start, end) for each character; an invalid byte gives U+FFFD.
template <typename F>
void each_char(std::string_view text, F f) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    f(static_cast<char32_t>(c), static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

} // namespace

std::string lossy(std::string_view bytes) { return encoded(decoded(bytes)); }

std::string lower(std::string_view text) {
  icu::UnicodeString s = decoded(text);
  s.toLower(icu::Locale::getRoot());
  return encoded(s);
}

std::string upper(std::string_view text) {
  icu::UnicodeString s = decoded(text);
  s.toUpper(icu::Locale::getRoot());
  return encoded(s);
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

std::string utf8_of(char32_t c) { return encoded(icu::UnicodeString(static_cast<UChar32>(c))); }

std::u32string code_points(std::string_view text) {
  std::u32string out;
  each_char(text, [&](char32_t c, std::size_t, std::size_t) { out += c; });
  return out;
}

} // namespace zt41_plugin::library
