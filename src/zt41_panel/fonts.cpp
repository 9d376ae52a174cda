/*
 * Registers two compiled-in faces in an in-memory database and measures text with them. The
 * constructor parses both and keeps pointers to the matched faces, which the measuring methods
 * then read. Font units are divided by the em, so lengths come out in the unit of the size passed.
 */
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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

[[noreturn]] void unparsed() { stop("the built-in typeface parses"); }

} // namespace

Fonts::Fonts() {
    if (!database_.add(book_bytes(), std::string(family), 400) ||
        !database_.add(demi_bytes(), std::string(family), 600))
        unparsed();
    database_.set_sans_serif(std::string(family));
    // Both faces share one family name, so only the weights given to add tell them apart; these
    // must match.
    book_ = database_.match(family, 400);
    demi_ = database_.match(family, 600);
}

Advance Fonts::advance(std::string_view text, bool demi, double size, double spacing) const {
    const double n = static_cast<double>(kelmer_materials::utf8::count(text));
    double sum = 0.0;
    for (const canvas::Face::Glyph& g : face(demi).shape(text)) sum += g.x_advance;
    // With size 10, em 1000, advances summing to 1500, three characters and spacing 2, this gives
    // width 21 and spacing 6.
    return {size * sum / face(demi).units_per_em() + spacing * n, spacing * n};
}

Extent Fonts::extent(bool demi) const noexcept {
    const canvas::Face& f = face(demi);
    const double unit = f.units_per_em();
    return {f.ascender() / unit, -f.descender() / unit};
}

double Fonts::baseline_for_centre(std::string_view text, bool demi, double size,
                                  double centre_y) const {
    const canvas::Face& f = face(demi);
    std::optional<canvas::Rect> ink;
    kelmer_materials::utf8::for_each(text, [&](char32_t c) {
        const std::uint32_t glyph = f.glyph_for(c);
        if (glyph == 0) return; // not in the character map
        if (const auto box = f.ink_box(glyph)) ink = ink ? ink->united(*box) : *box;
    });
    if (!ink) return centre_y;
    // Outline y runs up and drawing y down, hence the plus: ink 0..700, em 1000, size 10 and
    // centre 50 give baseline 53.5.
    return centre_y + size * (ink->y0 + ink->y1) / (2.0 * f.units_per_em());
}

} // namespace zt41_panel::fonts
