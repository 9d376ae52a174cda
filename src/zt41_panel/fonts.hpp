#pragma once
// The two built-in typefaces (URW Gothic Book and Demi, compiled into the
// program) with the text measuring the panel art needs, and the in-memory font
// database the SVG renderer draws their text from.
#include <cstdint>
#include <span>
#include <string_view>

#include "canvas/fonts.hpp"

namespace zt41_panel::fonts {

// The face bytes as compiled into the program.
std::span<const std::uint8_t> book_bytes() noexcept;
std::span<const std::uint8_t> demi_bytes() noexcept;

// The family name both faces are registered under (also the generic
// sans-serif family of the database).
inline constexpr std::string_view family = "URW Gothic";

struct Advance {
    double width;   // drawn width including letter spacing, units of size
    double spacing; // the letter spacing alone: spacing x characters
    friend bool operator==(const Advance&, const Advance&) = default;
};

struct Extent {
    double ascender;  // fraction of the em, positive
    double descender; // fraction of the em, positive (the negated descender)
};

// Built once per renderer. Parsing both faces is a broken-build check: a face
// that does not parse stops with "the built-in typeface parses". Measuring is
// safe from several threads at once. Operations take `demi`: false selects
// Book, true Demi.
class Fonts {
public:
    Fonts();
    Fonts(Fonts&& other) noexcept = default;
    Fonts& operator=(Fonts&& other) noexcept = default;
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Shapes text with the chosen face (no extra features; direction and
    // script guessed from the text). width = size * (sum of x advances) / em
    // + spacing * n, spacing = spacing * n, n = the number of characters
    // (Unicode scalar values): SVG letter-spacing follows every character.
    Advance advance(std::string_view text, bool demi, double size, double spacing) const;

    // The face's horizontal-header ascender and negated descender over the em.
    Extent extent(bool demi) const noexcept;

    // The baseline y that centres the text's ink on centre_y (y down): the
    // outline bounds of every mapped, outlined glyph, yMin..yMax in font
    // units (y up), give centre_y + size * (yMin + yMax) / (2 em). A text with
    // no outlined glyph (empty, spaces only) returns centre_y.
    double baseline_for_centre(std::string_view text, bool demi, double size, double centre_y) const;

    // The database holding exactly the two faces, sans-serif = URW Gothic.
    // Copies of the handle share the faces.
    const canvas::FontDb& database() const noexcept { return database_; }

private:
    const canvas::Face& face(bool demi) const noexcept { return demi ? *demi_ : *book_; }

    canvas::FontDb database_;
    // Both faces live in database_'s shared storage.
    const canvas::Face* book_ = nullptr;
    const canvas::Face* demi_ = nullptr;
};

} // namespace zt41_panel::fonts
