/*
 * Writes the lower band's lettering, dividers and dark recesses as SVG fragments appended to the
 * caller's sheet. Later fragments paint over earlier ones, so surfaces() writes each well before
 * the faint rim on it, and screen_bezel() works from the shadow inwards. The geometry is in face
 * units and has to agree with strip_layout, which hit-tests and outlines the same places. No state
 * is kept here; the sheet carries the whole result.
 */
#include "zt41_panel/strip.hpp"

#include <array>

#include "zt41_panel/svg.hpp"

namespace zt41_panel::strip {

namespace {

// One centred word: x and y are the middle of the text, since print() anchors it in both
// directions.
struct Label {
    std::string_view text;
    double x, y;
    // Sizes with large and with standard lettering.
    double large, standard;
};

constexpr std::array<Label, 20> labels{{
    {"VOICES", 673, 1725, 52, 52},
    {"STEREO", 1673, 1725, 52, 52},
    {"OUTPUT", 2725, 1725, 52, 52},
    {"MODE", 673, 1086, 23, 21},
    {"VOICES PLAYED AS", 1418, 1086, 23, 21},
    {"PLACEMENT", 1928, 1086, 23, 21},
    {"AUTO GAIN", 2641, 1086, 23, 21},
    {"VOICES", 589, 1268, 23, 21},
    {"ENTROPY", 589, 1492, 23, 21},
    {"WIDTH", 1159, 1268, 23, 21},
    {"DETUNE", 2019, 1268, 23, 21},
    {"DRIVE", 2641, 1268, 23, 21},
    {"LEVEL", 2641, 1492, 23, 21},
    {"INNER", 1589, 1268, 23, 21},
    {"dB", 2935, 1153, 18, 16},
    {"dB", 2935, 1377, 18, 16},
    {"dB", 2935, 1601, 18, 16},
    {"L", 1037, 1601, 18, 16},
    {"R", 2309, 1601, 18, 16},
    {"WHERE THE VOICES SOUND", 1673, 1507, 23, 21},
}};

// Top-left corners of the eight readout boxes, in the band's readout order.
constexpr std::array<std::array<double, 2>, 8> readouts{{{701, 1335},
                                                         {701, 1559},
                                                         {1271, 1335},
                                                         {2131, 1335},
                                                         {2753, 1111},
                                                         {2753, 1335},
                                                         {2753, 1559},
                                                         {1701, 1335}}};

void well(art::Sheet& sheet, double x, double y, double w, double h, double r) {
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='{}' fill='#0b0a09'/>", x, y, w, h, r);
}

// The stroke straddles the rectangle's edge, so callers pass a box 1 unit inside the well's, with
// 0.5 less corner radius, which keeps the 1.5-wide line on the dark fill.
void rim(art::Sheet& sheet, double x, double y, double w, double h, double r) {
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='{}' fill='none' stroke='#fff' stroke-opacity='0.07' "
                "stroke-width='1.5'/>",
                x, y, w, h, r);
}

} // namespace

void print(art::Sheet& sheet, std::string_view family) {
    for (const double x : {370.0, 976.0, 2370.0})
        sheet.write("<line x1='{}' y1='{}' x2='{}' y2='{}' stroke='{}' stroke-width='4' stroke-linecap='round'/>", x,
                    1057.0, x, 1761.0, art::print_colour);
    // The family goes inside a single-quoted attribute, so it has to be escaped; once before the
    // loop serves every label.
    const std::string escaped_family = svg::escape(family);
    for (const Label& l : labels)
        sheet.write("<text x='{}' y='{}' font-family='{}' font-size='{}' font-weight='700' text-anchor='middle' "
                    "dominant-baseline='central' fill='{}'>{}</text>",
                    l.x, l.y, escaped_family, sheet.pick(l.large, l.standard), art::print_colour, svg::escape(l.text));
}

void surfaces(art::Sheet& sheet) {
    // Recesses behind the voice row, one per button group and centred on it: 430 + 486 / 2 = 673,
    // the middle of group 0 in button_x().
    for (const auto& [x, w] : {std::array<double, 2>{430, 486}, std::array<double, 2>{1253, 330},
                               std::array<double, 2>{1763, 330}, std::array<double, 2>{2554, 174}})
        sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='6' fill='#070605'/>", x, 1112.0, w, 82.0);
    // A readout is 156 by 84; the well adds 6 on each side, so 701 becomes 695 and the width 168.
    for (const auto& [x, y] : readouts) {
        well(sheet, x - 6, y - 6, 168, 96, 9);
        rim(sheet, x - 5, y - 5, 166, 94, 8.5);
    }
    // The same margin of 6 around the placement window that hit() accepts, x 1059 to 2287 and y
    // 1539 to 1663.
    well(sheet, 1053, 1533, 1240, 136, 9);
    rim(sheet, 1054, 1534, 1238, 134, 8.5);
    screen_bezel(sheet, 262, 955, 2200, 50);
}

void screen_bezel(art::Sheet& sheet, double x, double y, double w, double h) {
    // The ids are fixed, so one SVG document can take this fragment once; the worn look writes its
    // bezel into a sheet of its own.
    sheet.out +=
        "<defs><filter id='name-shadow' x='-0.05' y='-0.5' width='1.1' height='2'><feGaussianBlur "
        "stdDeviation='2.5'/></filter><linearGradient id='name-frame' x1='0' y1='0' x2='0' y2='1'><stop offset='0' "
        "stop-color='#2c2a27'/><stop offset='0.5' stop-color='#1a1917'/><stop offset='1' stop-color='#0e0d0c'/>"
        "</linearGradient><linearGradient id='name-edge' x1='0' y1='0' x2='0' y2='1'><stop offset='0' "
        "stop-color='#fff' stop-opacity='0.28'/><stop offset='0.45' stop-color='#fff' stop-opacity='0.04'/><stop "
        "offset='1' stop-color='#000' stop-opacity='0.6'/></linearGradient><linearGradient id='name-lip' x1='0' "
        "y1='0' x2='0' y2='1'><stop offset='0' stop-color='#000' stop-opacity='0'/><stop offset='0.8' "
        "stop-color='#000' stop-opacity='0'/><stop offset='1' stop-color='#fff' stop-opacity='0.16'/>"
        "</linearGradient></defs>";
    // The shadow leans right and down: it starts 4.5 left of and 3 above the screen but is 12
    // larger, which leaves 7.5 on the right and 9 below.
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='6' fill='#000' fill-opacity='0.55' "
                "filter='url(#name-shadow)'/>",
                x - 4.5, y - 3, w + 12, h + 12);
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='6' fill='url(#name-frame)'/><rect x='{}' y='{}' "
                "width='{}' height='{}' rx='5.5' fill='none' stroke='url(#name-edge)' stroke-width='1.2'/>",
                x - 6, y - 6, w + 12, h + 12, x - 5.4, y - 5.4, w + 10.8, h + 10.8);
    sheet.write("<rect x='{}' y='{}' width='{}' height='{}' rx='4.5' fill='#050504'/><rect x='{}' y='{}' width='{}' "
                "height='{}' rx='4.5' fill='none' stroke='url(#name-lip)' stroke-width='1'/>",
                x - 2, y - 2, w + 4, h + 4, x - 1.5, y - 1.5, w + 3, h + 3);
}

} // namespace zt41_panel::strip
