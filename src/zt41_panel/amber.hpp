#pragma once
// The amber displays of the lower band: seven-segment readouts, the preset
// name's dot-matrix line and the self-contained dot-matrix screen of the
// keyboard's range display, with the SVG helper the band draws through.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "canvas/picture.hpp"
#include "kelmer_materials/tables.hpp"
#include "zt41_panel/fonts.hpp"

namespace zt41_panel::strip::worn {

// Colour words 0xBBGGRR of the inks: amber #ff7028 and the halo #ff480a.
inline constexpr std::uint32_t amber_ink = 0x2870ff;
inline constexpr std::uint32_t halo_ink = 0x0a48ff;

// The lit and unlit colour functions of the voice-row caps (single precision).
struct Amber {
    kelmer_materials::Linear lit(float v) const noexcept;
    kelmer_materials::Linear unlit(float v) const noexcept;
};
inline constexpr Amber AMBER{};

// Wraps the body as a document of the target's pixel size (view box
// 0, 0, width/s, height/s) and renders it over the target. Text that does not
// parse draws nothing.
void svg_over(double s, const fonts::Fonts& fonts, canvas::Picture& target, std::string_view body);

// One cell of a seven-segment readout.
struct Cell {
    char32_t ch = U' ';
    bool point = false;
    friend bool operator==(const Cell&, const Cell&) = default;
};
// The three cells a readout shows: points join the preceding cell, short
// texts are padded with spaces on the left, only the last three are kept.
std::array<Cell, 3> cells(std::string_view text);
// Segment bits (a = bit 0 .. g = bit 6) a character lights.
std::uint8_t segments(char32_t c) noexcept;

// The SVG body of a readout at top-left (x, y) panel units drawn into a
// picture whose top-left is band pixel (x0, y0).
std::string readout_svg(std::string_view text, bool lit, double x, double y, int x0, int y0, double s);

// The cached picture of one readout.
struct Reading {
    std::string text;
    canvas::Picture picture;
    std::int32_t x = 0, y = 0;
    bool lit = false;
};
// Renders a readout whose window has top-left (x, y) in panel units; none
// when the picture cannot be made.
std::optional<Reading> make_reading(const fonts::Fonts& fonts, std::string_view text, bool lit, double x, double y,
                                    double s);

// The preset name as the name line shows it: characters below U+0020 and
// U+007F..U+009F dropped, more than 69 cut to 68 and "…".
std::u32string name_filter(std::string_view name);

// An amber dot-matrix screen with bezel and glass in the rectangle
// (x, y, w, h) of band units.
void pixel_screen(canvas::Picture& target, const fonts::Fonts& fonts, const canvas::Picture& glass, double x,
                  double y, double w, double h, std::string_view text, double s);

// The layout pixel_screen uses: cell count, the text's first cell, the
// characters shown and the first dot column's x (band units).
struct ScreenCells {
    int n;
    int first;
    int shown;
    double x0, y0;
};
ScreenCells screen_cells(double x, double y, double w, double h, std::string_view text);

} // namespace zt41_panel::strip::worn
