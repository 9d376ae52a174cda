/*
 * Converts between UTF-8 bytes and code points. The decoder moves the caller's position forward by
 * at least one byte even on malformed input, which is what lets the loops built on it finish. The
 * encoder replaces values that have no UTF-8 form before it picks a length.
 */
#include "kelmer_materials/utf8.hpp"

namespace kelmer_materials::utf8 {

char32_t next(std::string_view text, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t len;
    char32_t c;
    // The smallest value that needs len bytes. A result below it is an overlong form: C0 80
    // decodes to 0, under 0x80.
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, c = lead & 0x07, min = 0x10000;
    } else {
        ++pos;
        return U'\uFFFD';
    }
    std::size_t i = 1;
    for (; i < len; ++i) {
        // The byte that ends the run early is left unread, so E2 41 yields U+FFFD and then 'A' on
        // the next call.
        if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) break;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    if (i < len) {
        pos += i; // skip the lead and the continuation bytes seen
        return U'\uFFFD';
    }
    pos += len;
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
    return c;
}

std::size_t count(std::string_view text) noexcept {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        next(text, pos);
        ++n;
    }
    return n;
}

void append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = U'\uFFFD';
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace kelmer_materials::utf8
