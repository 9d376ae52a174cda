/*
 * Draws amber readouts in two forms: seven-segment digits written as SVG text, and dot-matrix
 * screens filled as circles straight onto a picture. For a readout, text passes through cells()
 * and segments() into readout_svg(), and make_reading() renders that markup into a picture with a
 * whole-pixel origin. For a screen, screen_cells() settles the grid and pixel_screen() lays bezel,
 * glass and dots over the target in that order. Nothing is kept between calls.
 */
#include "zt41_panel/amber.hpp"

#include <cmath>
#include <vector>

#include "canvas/geometry.hpp"
#include "kelmer_materials/font.hpp"
#include "kelmer_materials/paint.hpp"
#include "kelmer_materials/utf8.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/strip.hpp"

namespace zt41_panel::strip::worn {

// Levels above 0.8 rise at a quarter of the slope, so 1.0 gives w = 0.85, with no jump at 0.8.
// Green and blue use higher powers of w than red, which turns low levels redder. v must not be
// negative: std::pow with exponent 1.6 would give NaN.
kelmer_materials::Linear Amber::lit(float v) const noexcept {
    const float w = v <= 0.8f ? v : 0.8f + (v - 0.8f) * 0.25f;
    return {1.25f * w, 0.55f * std::pow(w, 1.6f), 0.08f * w * w * w};
}

kelmer_materials::Linear Amber::unlit(float v) const noexcept { return {0.26f * v, 0.062f * v, 0.003f * v}; }

void svg_over(double s, const fonts::Fonts& fonts, canvas::Picture& target, std::string_view body) {
    render::whole_face(target, body, fonts, s);
}

// '2' is 0b1011011, bits 0, 1, 3, 4 and 6: a, b, d, e and g. A character without a case, such as
// the padding space or a lower-case letter, lights nothing.
std::uint8_t segments(char32_t c) noexcept {
    // a b c d e f g = bits 0..6
    switch (c) {
    case U'0': case U'O': return 0b0111111;
    case U'1': return 0b0000110;
    case U'2': return 0b1011011;
    case U'3': return 0b1001111;
    case U'4': return 0b1100110;
    case U'5': return 0b1101101;
    case U'6': return 0b1111101;
    case U'7': return 0b0000111;
    case U'8': return 0b1111111;
    case U'9': return 0b1101111;
    case U'-': return 0b1000000;
    case U'F': return 0b1110001;
    case U'N': return 0b0110111;
    case U'E': return 0b1111001;
    case U'_': return 0b0001000;
    default: return 0;
    }
}

// Splits the whole text before choosing the last three cells, because a point normally takes no
// cell: "12.5" becomes 1, 2 with point, 5. A point at the very start has nothing to join and takes
// a cell of its own.
std::array<Cell, 3> cells(std::string_view text) {
    std::vector<Cell> all;
    kelmer_materials::utf8::for_each(text, [&](char32_t c) {
        if (c == U'.' && !all.empty())
            all.back().point = true;
        else
            all.push_back({c, false});
    });
    std::array<Cell, 3> out{};
    const std::size_t n = all.size();
    // With n = 1 the character lands in k = 2; with n = 4, k = 0 reads all[1]. The sums are
    // unsigned, so the test must come before the subtraction.
    for (std::size_t k = 0; k < 3; ++k) {
        // cell k of the last three, padded on the left
        if (n + k >= 3) out[k] = all[n + k - 3];
    }
    return out;
}

namespace {

struct Seg {
    double x, y, w, h;
};
// Bars in the bit order of segments(): top, upper right, lower right, bottom, lower left, upper
// left, middle. Entry i is drawn for bit i, so the two must keep the same order.
constexpr std::array<Seg, 7> segs{{{5.48, 0, 18.96, 8.36},
                                   {21.56, 5.38, 8.36, 20.3},
                                   {21.56, 28.08, 8.36, 20.3},
                                   {5.48, 45.4, 18.96, 8.36},
                                   {0, 28.08, 8.36, 20.3},
                                   {0, 5.38, 8.36, 20.3},
                                   {5.48, 22.7, 18.96, 8.36}}};


} // namespace

// Sorts bars and points into a lit and a dark list, so the glow filter runs once over the joined
// lit shapes. With lit false everything goes to the dark list, shown at 5% opacity.
std::string readout_svg(std::string_view text, bool lit, double x, double y, int x0, int y0, double s) {
    const double yb = y - 925;
    const auto cs = cells(text);
    std::string lit_list, dark_list;
    for (int k = 0; k < 3; ++k) {
        const double ox = x + 19.04 + 44.0 * k, oy = yb + 15.12;
        const std::uint8_t set = segments(cs[k].ch);
        for (int i = 0; i < 7; ++i) {
            std::string piece;
            art::write(piece, "<g transform='translate({} {}) skewX(-7)'><rect x='{}' y='{}' width='{}' height='{}' "
                              "rx='{}'/></g>",
                       ox, oy, segs[i].x, segs[i].y, segs[i].w, segs[i].h, 4.18);
            ((lit && (set >> i & 1)) ? lit_list : dark_list) += piece;
        }
        std::string piece;
        art::write(piece, "<g transform='translate({} {}) skewX(-7)'><circle cx='{}' cy='{}' r='{}'/></g>", ox,
                   oy, 34.42, 50.76, 4.598);
        ((lit && cs[k].point) ? lit_list : dark_list) += piece;
    }
    std::string body =
        "<defs><filter id='segglow' x='-0.3' y='-0.6' width='1.6' height='2.2'><feGaussianBlur in='SourceGraphic' "
        "stdDeviation='6' result='far'/><feComponentTransfer in='far' result='farhalf'><feFuncA type='linear' "
        "slope='0.5'/></feComponentTransfer><feGaussianBlur in='SourceGraphic' stdDeviation='2' result='near'/>"
        "<feMerge><feMergeNode in='farhalf'/><feMergeNode in='near'/><feMergeNode in='SourceGraphic'/></feMerge>"
        "</filter></defs>";
    // x0 and y0 are pixels; dividing by s, which must not be 0, returns them to band units. The
    // fraction truncated in make_reading() thus survives as an offset inside the picture.
    art::write(body, "<g transform='translate({},{})'>", -x0 / s, -y0 / s);
    art::write(body, "<g fill='{}' fill-opacity='{}'>{}</g>", "#ff7028", 0.05, dark_list);
    if (!lit_list.empty()) art::write(body, "<g fill='{}' filter='url(#segglow)'>{}</g>", "#ff7028", lit_list);
    body += "</g>";
    return body;
}

std::optional<Reading> make_reading(const fonts::Fonts& fonts, std::string_view text, bool lit, double x, double y,
                                    double s) {
    const double yb = y - 925;
    const double fx0 = std::trunc(s * (x - 10)), fy0 = std::trunc(s * (yb - 10));
    const double fx1 = std::trunc(s * (x + 166)), fy1 = std::trunc(s * (yb + 94));
    // Tested as doubles because casting NaN or an out-of-range value to int is undefined. NaN
    // fails the comparisons, and the negated form turns that into nullopt.
    if (!(fx1 - fx0 >= 1 && fy1 - fy0 >= 1 && fx1 - fx0 < 1e5 && fy1 - fy0 < 1e5 && std::fabs(fx0) < 1e6 &&
          std::fabs(fy0) < 1e6))
        return std::nullopt;
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    auto picture = canvas::Picture::make(static_cast<int>(fx1 - fx0), static_cast<int>(fy1 - fy0));
    if (!picture) return std::nullopt;
    svg_over(s, fonts, *picture, readout_svg(text, lit, x, y, x0, y0, s));
    return Reading{std::string(text), std::move(*picture), x0, y0, lit};
}

std::u32string name_filter(std::string_view name) {
    std::u32string out;
    kelmer_materials::utf8::for_each(name, [&](char32_t c) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return;
        out.push_back(c);
    });
    if (out.size() > 69) {
        out.resize(68);
        out.push_back(U'\u2026');
    }
    return out;
}

// A cell is 30 units wide: five dot columns and a gap at a pitch of 5. For w = 256 and five
// characters, floor(240 / 30) gives 8 cells; 8 - 5 is odd, so one cell is dropped and 7 leave one
// blank on either side. A NaN or tiny width falls back to one cell.
ScreenCells screen_cells(double x, double y, double w, double h, std::string_view text) {
    const double fit = std::floor((w - 16) / 30);
    int n = fit >= 1 ? (fit < 10000 ? static_cast<int>(fit) : 10000) : 1;
    const int m = static_cast<int>(std::min<std::size_t>(kelmer_materials::utf8::count(text), std::size_t(n)));
    if (n > 1 && (n - m) % 2 != 0) n -= 1;
    return {n, (n - m) / 2, m, x + (w - 5.0 * (6 * n - 1)) / 2, y + h / 2 - 17};
}

void pixel_screen(canvas::Picture& target, const fonts::Fonts& fonts, const canvas::Picture& glass, double x,
                  double y, double w, double h, std::string_view text, double s) {
    art::Sheet sheet;
    screen_bezel(sheet, x, y, w, h);
    svg_over(s, fonts, target, sheet.out);
    const float fs = static_cast<float>(s);
    if (!glass.empty())
        kelmer_materials::glass(target, glass, static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                                static_cast<float>(h), fs, 3.0f);
    const ScreenCells c = screen_cells(x, y, w, h, text);
    const auto glyphs = kelmer_materials::font::glyphs(text, static_cast<std::size_t>(c.shown));
    canvas::Path dim, halo, core;
    for (int i = 0; i < c.n; ++i)
        for (int r = 0; r < 9; ++r)
            for (int j = 0; j < 5; ++j) {
                const double px = (c.x0 + 5.0 * (6 * i + j)) * s, py = (c.y0 + 5.0 * r) * s;
                dim.add_circle(px, py, 1.8 * s);
                // g is the cell's index into the text and falls outside 0..shown-1 in blank cells,
                // which keep just their dim dots. 16 >> j makes bit 4 the leftmost column.
                const int g = i - c.first;
                if (g >= 0 && g < c.shown && static_cast<std::size_t>(g) < glyphs.size() &&
                    (glyphs[static_cast<std::size_t>(g)][static_cast<std::size_t>(r)] & (16 >> j))) {
                    halo.add_circle(px, py, 3.78 * s);
                    core.add_circle(px, py, 1.8 * s);
                }
            }
    kelmer_materials::fill(target, dim, amber_ink, 0.06f);
    kelmer_materials::fill(target, halo, halo_ink, 0.16f);
    kelmer_materials::fill(target, core, amber_ink, 1.0f);
}

} // namespace zt41_panel::strip::worn
