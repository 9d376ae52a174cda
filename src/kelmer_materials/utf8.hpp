#pragma once
// A small UTF-8 reader for texts handed over as std::string. Malformed
// sequences (bad lead or continuation bytes, overlong forms, surrogates, code
// points past U+10FFFF, truncated tails) read as U+FFFD, one per bad byte run,
// so every text reads as a sequence of Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelmer_materials::utf8 {

// Decodes the scalar value at text[pos] and advances pos past it.
// Precondition: pos < text.size().
char32_t next(std::string_view text, std::size_t& pos) noexcept;

// Number of Unicode scalar values in text.
std::size_t count(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

// Calls f(c) for every scalar value of text, in order.
template <class F>
void for_each(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) f(next(text, pos));
}

} // namespace kelmer_materials::utf8
