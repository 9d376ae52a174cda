#pragma once
// Bounded text copies into fixed-size host records. The result is always
// terminated when the capacity is not 0; a long text is cut at a byte (or
// UTF-16 unit) count, which may fall inside a character.
#include <cstddef>
#include <string_view>

namespace hostwire::wrapper {

// Copies the first min(size, capacity - 1) bytes of `text` and a zero byte;
// with capacity 0 nothing is written.
void strlcpy(char* dest, std::size_t capacity, std::string_view text) noexcept;

// Encodes `text` (UTF-8; an invalid sequence becomes U+FFFD) as UTF-16 and
// copies the first min(units, capacity - 1) units and a zero unit. A text with
// a NUL anywhere but at its very end writes nothing; capacity 0 writes nothing.
void u16strlcpy(char16_t* dest, std::size_t capacity, std::string_view text) noexcept;

} // namespace hostwire::wrapper
