#include "zt41_panel/fonts.hpp"

#include <hb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "kelmer_materials/utf8.hpp"

namespace zt41_panel::fonts {

namespace data {
extern const std::uint8_t* const book;
extern const std::size_t book_size;
extern const std::uint8_t* const demi;
extern const std::size_t demi_size;
} // namespace data

std::span<const std::uint8_t> book_bytes() noexcept { return {data::book, data::book_size}; }
std::span<const std::uint8_t> demi_bytes() noexcept { return {data::demi, data::demi_size}; }

namespace {

[[noreturn]] void unparsed() {
    std::fputs("the built-in typeface parses\n", stderr);
    std::abort();
}

// A shaping font over bytes that live for the whole program (no copy).
hb_font_t* open(std::span<const std::uint8_t> bytes) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    const unsigned glyphs = hb_face_get_glyph_count(face);
    const unsigned upem = hb_face_get_upem(face);
    if (glyphs == 0 || upem == 0) {
        hb_face_destroy(face);
        unparsed();
    }
    hb_font_t* font = hb_font_create(face);
    hb_face_destroy(face);
    hb_font_set_scale(font, static_cast<int>(upem), static_cast<int>(upem));
    hb_font_make_immutable(font);
    return font;
}

double em(hb_font_t* font) { return static_cast<double>(hb_face_get_upem(hb_font_get_face(font))); }

} // namespace

Fonts::Fonts() {
    if (!database_.add(book_bytes(), std::string(family), 400) ||
        !database_.add(demi_bytes(), std::string(family), 600))
        unparsed();
    database_.set_sans_serif(std::string(family));
    book_ = open(book_bytes());
    demi_ = open(demi_bytes());
}

Fonts::~Fonts() {
    if (book_) hb_font_destroy(book_);
    if (demi_) hb_font_destroy(demi_);
}

Fonts::Fonts(Fonts&& other) noexcept
    : book_(std::exchange(other.book_, nullptr)), demi_(std::exchange(other.demi_, nullptr)),
      database_(other.database_) {}

Fonts& Fonts::operator=(Fonts&& other) noexcept {
    if (this != &other) {
        std::swap(book_, other.book_);
        std::swap(demi_, other.demi_);
        database_ = other.database_;
    }
    return *this;
}

Advance Fonts::advance(std::string_view text, bool demi, double size, double spacing) const {
    const double n = static_cast<double>(kelmer_materials::utf8::count(text));
    double sum = 0.0;
    if (!text.empty()) {
        // HarfBuzz takes int lengths; panel texts are short, but never let a
        // length wrap.
        const int length = static_cast<int>(
            std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), length, 0, length);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(face(demi), buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
        for (unsigned i = 0; i < count; ++i) sum += pos[i].x_advance;
        hb_buffer_destroy(buffer);
    }
    return {size * sum / em(face(demi)) + spacing * n, spacing * n};
}

Extent Fonts::extent(bool demi) const noexcept {
    hb_font_extents_t e{};
    hb_font_get_h_extents(face(demi), &e);
    const double unit = em(face(demi));
    return {e.ascender / unit, -e.descender / unit};
}

double Fonts::baseline_for_centre(std::string_view text, bool demi, double size,
                                  double centre_y) const {
    hb_font_t* font = face(demi);
    bool any = false;
    double lo = 0.0, hi = 0.0;
    kelmer_materials::utf8::for_each(text, [&](char32_t c) {
        hb_codepoint_t glyph = 0;
        if (!hb_font_get_nominal_glyph(font, c, &glyph)) return;
        hb_glyph_extents_t g{};
        if (!hb_font_get_glyph_extents(font, glyph, &g)) return;
        if (g.width == 0 && g.height == 0) return; // no outline (a space)
        // y_bearing is the top (y up); height is negative downwards.
        const double top = g.y_bearing;
        const double bottom = static_cast<double>(g.y_bearing) + g.height;
        lo = any ? std::min(lo, std::min(top, bottom)) : std::min(top, bottom);
        hi = any ? std::max(hi, std::max(top, bottom)) : std::max(top, bottom);
        any = true;
    });
    if (!any) return centre_y;
    return centre_y + size * (lo + hi) / (2.0 * em(font));
}

} // namespace zt41_panel::fonts
