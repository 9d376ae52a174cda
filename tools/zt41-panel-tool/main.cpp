// zt41-panel-tool: measuring and checking the panel's drawing pieces.
//   svg2png IN.svg OUT.png [--scale S]      render an SVG document with the built-in faces
//   measure [--demi] [--spacing X] TEXT SIZE print the text's width and total letter spacing
//   hit X Y [--large]                        name what lies under a point of the face
//   face ..., layer ...                      the static background and one layer (face.cpp)
//   panel ..., quality ...                   the whole panel and the QUALITY window (panel.cpp)
//   keyboard, drops, lower-band, notes       the lower band's pieces (band.cpp)
#include <cairo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "band.hpp"
#include "drawer.hpp"
#include "face.hpp"

#include "canvas/picture.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/interact.hpp"
#include "pictures.hpp"
#include "panel.hpp"

namespace {

// Returns 2 so that a command can write `return usage();` and end the program with that status. In
// svg2png() a malformed command line therefore gives 2, while a file that cannot be read, parsed
// or written gives 1. The text goes to stderr, so it never mixes with results printed on stdout.
int usage() {
    std::cerr << "usage: zt41-panel-tool COMMAND [OPTION]... [OUT.png]\n"
                 "  COMMAND: panel, quality, face, layer, lower-band, keyboard, drops, notes, drawer,\n"
                 "           pictures, picture, svg2png, measure, hit\n"
                 "  zt41-panel-tool --help for every command and option\n";
    return 2;
}

// One string built from adjacent literals, which main() prints to stdout. The ranges and defaults
// in it are plain text and each command does its own checking: panel(), for example, tests the
// factor against 8 itself. Changing a limit means changing it in both places.
constexpr const char* HELP =
    "usage: zt41-panel-tool COMMAND [OPTION]... [OUT.png]\n"
    "Draws the panel and its pieces into PNG files, measures lettering, names what lies under a point.\n"
    "Commands:\n"
    "  panel --look clean|worn --lettering std|large --scale S OUT.png\n"
    "                          the whole main panel, with timings, changes, damage and probes\n"
    "      --factor F          text size factor, 0..8 (default 1)\n"
    "      --state FILE.json   the scene's values, wheels, window, tip, note and menu from a file\n"
    "      --set K=V           one scene value: a parameter id, or overload, power, pitch, mod, lo,\n"
    "                          hi, ultra, hidden, level, run, frame, sleep, wheel_angle, ultra_time,\n"
    "                          double_inactive, voices_inactive, ringed; repeatable\n"
    "      --then K=V          draw again after this change and print what it cost; repeatable\n"
    "      --probe X,Y         print the pixel at X,Y; repeatable\n"
    "  quality --look clean|worn --window lo|hi|ultra --x X OUT.png\n"
    "                          the QUALITY window alone\n"
    "      --level L, --time T, --run R, --sleep S   the window's state\n"
    "      --scale S           the drawing scale (default 2)\n"
    "      --frames N DIR      also write N frames of its motion into DIR\n"
    "  face --look clean|worn --lettering std|large --scale S OUT.png\n"
    "                          the static background of a look\n"
    "      --svg OUT.svg       also write the face as SVG\n"
    "      --probe X,Y         print the pixel at X,Y; repeatable\n"
    "  layer --look clean|worn --control ID|power|lamp|overload|plate --value V OUT.png\n"
    "                          one element's layer record and its drawn parts\n"
    "      --live W            the live value (default 0)\n"
    "      --scale S           the drawing scale, 0.1..8 (default 1)\n"
    "  lower-band --look clean|worn --scale S OUT.png\n"
    "                          the lower band below the panel\n"
    "      --set K=V           one band value (mode_lit, stereo_lit, placement_lit, auto_gain_lit,\n"
    "                          dots, levels, doubled, detune, time, damage, preset.name, ...); repeatable\n"
    "      --then K=V...       draw again after these changes; repeatable\n"
    "      --hit X,Y           name what lies under X,Y; repeatable\n"
    "      --probe X,Y         print the pixel at X,Y; repeatable\n"
    "      --verify            check the drawing against a full redraw\n"
    "  keyboard                print the on-screen keyboard's range\n"
    "      --lowest N          its lowest key, 0..255 (default 41)\n"
    "      --hit X,Y           name the key under X,Y; repeatable\n"
    "      --shift up|down     print the lowest key after an octave shift\n"
    "  drops --dt T --steps N  the voice drops' motion, stepped N times by T seconds\n"
    "      --set K=V           dots=P:L,..., levels=V,..., doubled=0|1, detune=CENTS; repeatable\n"
    "      --then K=V... --steps N   change and step again; repeatable\n"
    "  notes --height H --lettering std|large --scale S OUT.png\n"
    "                          the release-notes window\n"
    "      --entries N, --scroll N, --page +1|-1, --end   its contents and scrolling\n"
    "      --press X,Y         press at X,Y; repeatable\n"
    "      --probe X,Y         print the pixel at X,Y; repeatable\n"
    "  drawer --scene FILE.json OUT.png\n"
    "                          the preset drawer in the scene a file describes\n"
    "      --then FILE.json    draw again in another scene; repeatable\n"
    "      --scale S           the drawing scale, up to 8 (default 1)\n"
    "      --hit X,Y           name what lies under X,Y; repeatable\n"
    "      --items             print the drawer's items\n"
    "      --probe X,Y         print the pixel at X,Y; repeatable\n"
    "      --verify            check the drawing against a full redraw\n"
    "  pictures OUT.png        every built-in picture on one sheet, with their checks\n"
    "  picture KIND W H OUT.png\n"
    "                          one built-in picture (KIND: 0..29 or a name such as FlutedKnob)\n"
    "      --frame F           the picture's frame, 0..255\n"
    "  svg2png IN.svg OUT.png  an SVG document drawn with the built-in typefaces\n"
    "      --scale S           the drawing scale (default 1)\n"
    "  measure TEXT SIZE       print the text's width and total letter spacing\n"
    "      --demi              in the Demi weight\n"
    "      --spacing X         with X letter spacing\n"
    "  hit X Y                 name what lies under a point of the face\n"
    "      --large             with large lettering\n"
    "Options:\n"
    "  -h, --help              print this help and exit\n";

bool number(std::string_view s, double& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && std::isfinite(out);
}

// Collects the positionals, reads the whole document, parses it with the built-in faces, and draws
// it into a picture just large enough for the scaled size. Each failure after the arguments are
// accepted prints the path concerned and returns 1.
int svg2png(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    double scale = 1.0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--scale") {
            // The three tests run left to right, so the next argument is read only once it is
            // known to exist. Zero and negative scales are refused here, before they can reach the
            // size calculation.
            if (i + 1 >= args.size() || !number(args[i + 1], scale) || !(scale > 0)) return usage();
            ++i;
        } else {
            // Anything that is not --scale counts as a positional, so an unknown option added to a
            // complete command makes three of them and ends in usage().
            pos.push_back(args[i]);
        }
    }
    if (pos.size() != 2) return usage();
    const std::string in(pos[0]), out(pos[1]);
    std::ifstream file(in, std::ios::binary);
    if (!file) {
        std::cerr << in << ": cannot open\n";
        return 1;
    }
    std::stringstream text;
    // An empty file inserts nothing and sets the stream's fail bit, but str() still gives an empty
    // string, so it is left to the parser to accept or refuse it.
    text << file.rdbuf();
    // Declared before `doc` and therefore destroyed after it, so the font database exists for as
    // long as the document that was parsed with it.
    const zt41_panel::fonts::Fonts fonts;
    const auto doc = canvas::svg::Document::parse(text.str(), fonts.database(), zt41_panel::fonts::family);
    if (!doc) {
        std::cerr << in << ": " << doc.error() << "\n";
        return 1;
    }
    // Rounded up so that a partly covered last column or row is kept: a width of 100.2 at scale 2
    // is 200.4 and gives 201 pixels.
    const double w = std::ceil(doc->width() * scale), h = std::ceil(doc->height() * scale);
    // 32767 is the largest side cairo accepts for an image surface. The test is written as a
    // negated range so that a NaN fails it too, and it must come before the casts to int, which
    // are undefined for values that do not fit.
    if (!(w >= 1 && h >= 1 && w <= 32767 && h <= 32767)) {
        std::cerr << in << ": picture size " << w << " x " << h << " out of range\n";
        return 1;
    }
    auto picture = canvas::Picture::make(static_cast<int>(w), static_cast<int>(h));
    if (!picture) {
        std::cerr << in << ": " << picture.error() << "\n";
        return 1;
    }
    doc->render(*picture, canvas::Transform::scale(scale));
    picture->flush();
    const cairo_status_t st = cairo_surface_write_to_png(picture->surface(), out.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        std::cerr << out << ": " << cairo_status_to_string(st) << "\n";
        return 1;
    }
    return 0;
}

// Options may stand anywhere among the arguments. Text that begins with dashes is still taken as
// TEXT unless it is exactly one of the two option names.
int measure(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    bool demi = false;
    double spacing = 0.0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--demi") {
            demi = true;
        } else if (args[i] == "--spacing") {
            // Unlike the scale in svg2png(), spacing may be zero or negative, so number() is the
            // only check.
            if (i + 1 >= args.size() || !number(args[i + 1], spacing)) return usage();
            ++i;
        } else {
            pos.push_back(args[i]);
        }
    }
    double size = 0;
    if (pos.size() != 2 || !number(pos[1], size)) return usage();
    const zt41_panel::fonts::Fonts fonts;
    const auto a = fonts.advance(pos[0], demi, size, spacing);
    std::printf("%.6f %.6f\n", a.width, a.spacing);
    return 0;
}

// Measures the layout for the chosen lettering and asks interact::hit() what lies at the point. A
// negative coordinate such as -5 is read as a positional, since --large is the only option
// recognised. The status is 0 even when nothing is hit, so a script has to read the printed word.
int hit(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    bool large = false;
    for (std::string_view a : args) {
        if (a == "--large")
            large = true;
        else
            pos.push_back(a);
    }
    double x = 0, y = 0;
    if (pos.size() != 2 || !number(pos[0], x) || !number(pos[1], y)) return usage();
    const zt41_panel::fonts::Fonts fonts;
    const auto layout = zt41_panel::art::Layout::measure_in(fonts, large);
    const auto h = zt41_panel::interact::hit(layout, x, y);
    using Kind = zt41_panel::interact::PanelHit::Kind;
    if (!h) {
        std::printf("none\n");
    } else if (h->kind == Kind::Control || h->kind == Kind::Legend) {
        // Controls and legends both carry a row of the controls table, which is why they share
        // this lookup. The id and label are printed with an explicit length because a view need
        // not end in a NUL, and printf takes that length as an int.
        const auto& c = zt41_panel::controls::table[h->row];
        if (h->kind == Kind::Control)
            std::printf("control %zu %.*s \"%.*s\"\n", h->row, static_cast<int>(c.id.size()), c.id.data(),
                        static_cast<int>(c.label.size()), c.label.data());
        else
            std::printf("legend %zu %.*s position %u\n", h->row, static_cast<int>(c.id.size()), c.id.data(),
                        static_cast<unsigned>(h->position));
    } else if (h->kind == Kind::PowerSwitch) {
        std::printf("power switch\n");
    } else {
        // This branch takes every kind not tested above, so a new PanelHit kind needs its own
        // branch or it would be printed as the resize corner.
        std::printf("resize corner\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    // Help is recognised only as the sole argument. In `panel --help` the word is passed on to the
    // panel command like any other argument.
    if (argc == 2 && (command == "--help" || command == "-h")) {
        std::cout << HELP;
        return 0;
    }
    // The views point into argv, which lasts for the whole run, so commands can keep them without
    // copying. With argc equal to 2 the range is empty and the command receives no arguments.
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "svg2png") return svg2png(args);
    if (command == "measure") return measure(args);
    if (command == "hit") return hit(args);
    // number() is passed along here and below so that these commands accept the same number syntax
    // as the ones in this file.
    if (command == "lower-band") return panel_tool::lower_band(args, number);
    // The conditional picks a function and the call follows it, which works only while the
    // candidates share one signature.
    if (command == "keyboard" || command == "drops" || command == "notes") return (command == "keyboard" ? panel_tool::keyboard : command == "drops" ? panel_tool::drops : panel_tool::notes)(args, number);
    if (command == "face" || command == "layer") return (command == "face" ? panel_tool::face : panel_tool::layer)(args, number);
    if (command == "panel" || command == "quality") return (command == "panel" ? panel_tool::panel : panel_tool::quality)(args, number);
    if (command == "drawer") return panel_tool::drawer(args, number);
    // One function serves both names, so it is given the command word as well as the arguments.
    if (command == "pictures" || command == "picture") return pictures_command(command, args);
    return usage();
}
