#pragma once
// Panel art: the document wrapper every SVG producer uses, and the label
// geometry measured once per lettering choice.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zt41_panel/controls.hpp"
#include "zt41_panel/skin.hpp"
#include "zt41_panel/svg.hpp"
#include "zt41_panel/ultra_data.hpp"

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
// The same document with its own definitions block in place of the shared one
// (a renderer that passes only the definitions the body refers to).
std::string document_with(View view, std::uint32_t width, std::uint32_t height, std::string_view defs,
                          std::string_view body);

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

// ---- Writing SVG text -------------------------------------------------------

// Numbers written with a fixed count of decimals ("-150.00", "7.3"); a value
// that is not finite is written as 0.
struct Fixed2 {
    double value;
};
struct Fixed1 {
    double value;
};

namespace detail {
void piece(std::string& out, double v);
void piece(std::string& out, int v);
void piece(std::string& out, std::string_view v);
void piece(std::string& out, Fixed1 v);
void piece(std::string& out, Fixed2 v);
inline void piece(std::string& out, const char* v) { piece(out, std::string_view(v)); }
inline void piece(std::string& out, const std::string& v) { piece(out, std::string_view(v)); }
// Appends tmpl up to its next "{}" and returns the position after it (or the
// template's end when there is none).
std::size_t until_hole(std::string& out, std::string_view tmpl, std::size_t from);
} // namespace detail

// Appends tmpl with each "{}" replaced, in order, by the next argument: doubles
// in the panel number form (a non-finite value reads as 0), texts as they are
// (escape outside texts first), Fixed1/Fixed2 with one or two decimals.
template <class... Args>
void write(std::string& out, std::string_view tmpl, const Args&... args) {
    std::size_t pos = 0;
    ((pos = detail::until_hole(out, tmpl, pos), detail::piece(out, args)), ...);
    if (pos < tmpl.size()) out.append(tmpl.substr(pos));
}

// The SVG text being written and the lettering choice it is written for
// (true = large lettering).
struct Sheet {
    std::string out;
    bool lettering = false;

    Sheet() = default;
    explicit Sheet(bool large) : lettering(large) {}
    explicit Sheet(const Layout& layout) : lettering(layout.lettering) {}

    template <class... Args>
    void write(std::string_view tmpl, const Args&... args) {
        art::write(out, tmpl, args...);
    }
    // A size that depends on the lettering: large when large lettering is on.
    double pick(double large, double standard) const noexcept { return lettering ? large : standard; }
};

// A value from outside as a finite number: NaN and infinities read as 0.
inline double finite(double v) noexcept { return std::isfinite(v) ? v : 0.0; }
// A value clamped to 0..1, NaN reading as 0.
inline double unit(double v) noexcept { return std::isfinite(v) ? std::fmin(std::fmax(v, 0.0), 1.0) : 0.0; }

// ---- Layers -------------------------------------------------------------

// Picture kinds the control art names.
namespace kind {
using skin::Kind;
inline constexpr Kind fluted_knob = Kind::FlutedKnob, large_knob = Kind::LargeKnob,
                      pointer_knob = Kind::PointerKnob, blue_rocker = Kind::BlueRocker,
                      cream_rocker = Kind::CreamRocker, wheel_face = Kind::WheelFace, red_jewel = Kind::RedJewel,
                      dark_jewel = Kind::DarkJewel, jack = Kind::Jack, screw = Kind::Screw,
                      fluted_cap = Kind::FlutedCap, large_cap = Kind::LargeCap, pointer_cap = Kind::PointerCap,
                      toggle_up = Kind::ToggleUp, toggle_middle = Kind::ToggleMiddle,
                      toggle_down = Kind::ToggleDown, hamster = Kind::Hamster, nameplate = Kind::BlackBar;
} // namespace kind

// One picture placed in a layer: size, centre relative to the anchor, angle in
// degrees (clockwise on screen), extra scale, opacity, picture and mirrors.
struct Sprite {
    double w = 0, h = 0;
    double x = 0, y = 0;
    double angle = 0;
    double scale = 1;
    double opacity = 1;
    skin::Part part;
    bool flip_x = false, flip_y = false;

    // Equal in every field; the frame byte counts only for the hamster sheet.
    friend bool operator==(const Sprite& a, const Sprite& b) noexcept {
        return a.w == b.w && a.h == b.h && a.x == b.x && a.y == b.y && a.angle == b.angle &&
               a.scale == b.scale && a.opacity == b.opacity && a.part.kind == b.part.kind &&
               (a.part.kind != kind::hamster || a.part.frame == b.part.frame) && a.flip_x == b.flip_x &&
               a.flip_y == b.flip_y;
    }
};

// One glow composited over the sprites.
struct Light {
    double scale = 1;
    double opacity = 1;
    ultra::Glow glow;
    friend bool operator==(const Light&, const Light&) = default;
};

// An SVG piece composited with a blend mode: 0 normal, 1 colour dodge, else multiply.
struct Overlay {
    std::string svg;
    std::uint8_t blend = 0;
    friend bool operator==(const Overlay&, const Overlay&) = default;
};

// The worn wheel: roll in degrees and style (0 pitch, 1 modulation).
struct WheelShade {
    double rotation = 0;
    std::uint8_t style = 0;
    friend bool operator==(const WheelShade&, const WheelShade&) = default;
};

// The worn rocker cap: length and width (turned), angle in degrees, flipped (on).
struct RockerShade {
    double length = 0, width = 0, angle = 0;
    bool flipped = false;
    friend bool operator==(const RockerShade&, const RockerShade&) = default;
};

struct Bounds {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One drawn element of the face: SVG at the anchor, pictures, glows, blended
// pieces, directly drawn parts, SVG on top, per-pixel shading, and its extent
// relative to the anchor. Two layers are equal when every part is.
struct Layer {
    std::string svg;
    std::vector<Sprite> sprites;
    std::vector<Light> lights;
    std::vector<Overlay> overlays;
    std::vector<ultra::Drawn> drawn;
    std::string top;
    std::optional<WheelShade> wheel;
    std::optional<RockerShade> rocker;
    controls::Point anchor{0, 0};
    Bounds bounds;

    friend bool operator==(const Layer& a, const Layer& b) {
        return a.svg == b.svg && a.sprites == b.sprites && a.lights == b.lights && a.overlays == b.overlays &&
               a.drawn == b.drawn && a.top == b.top && a.wheel == b.wheel && a.rocker == b.rocker &&
               a.anchor.x == b.anchor.x && a.anchor.y == b.anchor.y && a.bounds == b.bounds;
    }
};

// ---- Printed art ----------------------------------------------------------

// Colours of the print.
inline constexpr std::string_view print_colour = "#ebe6d8";
inline constexpr std::string_view panel_colour = "#1d1b1a";

// One line of printed text centred vertically on y. Tone 0 printed lettering
// (stretched 1.09, outlined), 1 section titles, 2 and above the nameplate.
void text(Sheet& sheet, std::string_view text, int tone, bool start, std::string_view extra, double x,
          double y, double size);

// The whole static face of the clean look.
std::string background(const Layout& layout);
// Only the printed lettering and scales, for the worn look.
std::string printed(const Layout& layout);
// The worn look's shadows, edge bands and trims.
std::string worn_overlay();

// The main panel (printed_only: lettering, scales and lines only).
void panel(Sheet& sheet, const Layout& layout, bool printed_only);
// The left cheek beside the keyboard.
void column(Sheet& sheet, bool printed_only);
// The printed scale of one knob centred at (x, y).
void draw_dial(Sheet& sheet, int style, double x, double y);
// One jack socket centred on the group origin.
void jack(Sheet& sheet, bool nut, double r);

struct Screw {
    double x, y, r;
    friend bool operator==(const Screw&, const Screw&) = default;
};
struct Jack {
    double x, y, r;
    bool nut;
    friend bool operator==(const Jack&, const Jack&) = default;
};

// The ten cheek screws, cheek coordinates.
std::array<Screw, 10> column_screws();
// The top-strip screws at the given fractions of the width, then the cheek
// screws moved to face coordinates.
std::vector<Screw> top_screws(std::span<const double> fractions);
// The three jack sockets, face coordinates.
std::array<Jack, 3> jacks();
// The fractions the renderer places the top-strip screws at.
inline constexpr std::array<double, 4> screw_fractions{0.05, 0.35, 0.65, 0.95};

// The nameplate, clean and worn; the hover tip standing above (x, y).
Layer plate();
Layer plate_worn();
Layer tip(const fonts::Fonts& fonts, std::string_view text, double x, double y, double size);

// ---- Control art ----------------------------------------------------------

// A control's layer for a value 0..1 (clamped; NaN reads as 0); live is the
// wheel position reported by the audio side (ignored by other kinds).
Layer control(const controls::Control& control, double value, double live);
Layer control_worn(const controls::Control& control, double value, double live);

// Drawing pieces of the clean look.
void fluted(Sheet& sheet, double radius);
void paddle(Sheet& sheet, int colour, bool on, double w, double h);
void toggle_body(Sheet& sheet, int position);

// The three overlays lighting a worn knob's cap: the ring r - 1 .. c.
std::vector<Overlay> round_lights(double r, double c);

// The power switch (anchor (3023, 710)), power lamp (3023, 556) and overload
// lamp (1764, 404), both looks.
Layer power(bool on);
Layer power_worn(bool on);
Layer lamp(bool on);
Layer lamp_worn(bool on);
Layer overload(double level);
Layer overload_worn(double level);

} // namespace zt41_panel::art
