#pragma once
// Panel art: the document wrapper every SVG producer uses, and the label
// geometry measured once per lettering choice.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt41_panel::fonts {
class Fonts;
}

namespace zt41_panel::art {

// A view box in panel units.
struct View {
    double x, y, w, h;
};

// One complete SVG document: svg root with the SVG namespace, the view box
// (numbers in N form), the pixel size, the "URW Gothic" family, the shared
// definitions, then body.
std::string document(View view, std::uint32_t width, std::uint32_t height, std::string_view body);

// A section title of the main panel: its text, its span x0..x1 and its
// baseline y on the face (panel units).
struct Title {
    std::string_view text;
    double x0, x1, baseline;
};
inline constexpr std::array<Title, 5> section_titles{{{"CONTROLLERS", 45, 406, 727},
                                                      {"OSCILLATOR BANK", 532, 1028, 727},
                                                      {"MIXER", 1442, 1591, 724},
                                                      {"MODIFIERS", 2111, 2382, 724},
                                                      {"OUTPUT", 2670, 2868, 723}}};

// Legends of the six-position rotary switches, position 0..5 left to right.
// Style 0: texts in the Demi face. Styles 1 and 2: path glyphs (path data in
// glyph units, drawn at scale 0.75 about the legend centre).
inline constexpr std::array<std::string_view, 6> range_legends{"LO", "32'", "16'", "8'", "4'", "2'"};
inline constexpr std::array<std::array<std::string_view, 6>, 2> wave_glyphs{{
    {"M -11 7 L 0 -7 L 11 7", "M -11 7 L 3 -7 L 3 0 L 11 7", "M -10 7 L 10 -7 V 7",
     "M -12 7 V -7 H 0 V 7 H 12", "M -12 7 V -7 H -3 V 7 H 12", "M -12 7 V -7 H -7 V 7 H 12"},
    {"M -11 7 L 0 -7 L 11 7", "M -10 7 V -7 L 10 7", "M -10 7 L 10 -7 V 7",
     "M -12 7 V -7 H 0 V 7 H 12", "M -12 7 V -7 H -3 V 7 H 12", "M -12 7 V -7 H -7 V 7 H 12"},
}};

// Angle of a rotary position k (0..5) in degrees clockwise from straight up.
constexpr double legend_angle(int k) noexcept { return -83.75 + 33.5 * k; }

// Size of the legend text: 17 with large lettering, 15 otherwise.
constexpr double legend_size(bool lettering) noexcept { return lettering ? 17.0 : 15.0; }

// Label geometry for one lettering choice; immutable once measured.
struct Layout {
    // Per section title: the span's width when the title fits it, else none.
    std::array<std::optional<double>, 5> titles;
    // Per rotary style 0..2 and position 0..5: distance from the switch centre
    // to the centre of the legend.
    std::array<std::array<double, 6>, 3> radii;
    // The lettering it was measured for (true = large).
    bool lettering;

    static Layout measure_in(const fonts::Fonts& fonts, bool lettering);
};

} // namespace zt41_panel::art
