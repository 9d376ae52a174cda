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

int usage() {
    std::cerr << "usage:\n"
                 "  zt41-panel-tool svg2png IN.svg OUT.png [--scale S]\n"
                 "  zt41-panel-tool measure [--demi] [--spacing X] TEXT SIZE\n"
                 "  zt41-panel-tool hit X Y [--large]\n";
    return 2;
}

bool number(std::string_view s, double& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && std::isfinite(out);
}

int svg2png(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    double scale = 1.0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--scale") {
            if (i + 1 >= args.size() || !number(args[i + 1], scale) || !(scale > 0)) return usage();
            ++i;
        } else {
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
    text << file.rdbuf();
    const zt41_panel::fonts::Fonts fonts;
    const auto doc = canvas::svg::Document::parse(text.str(), fonts.database(), zt41_panel::fonts::family);
    if (!doc) {
        std::cerr << in << ": " << doc.error() << "\n";
        return 1;
    }
    const double w = std::ceil(doc->width() * scale), h = std::ceil(doc->height() * scale);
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

int measure(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    bool demi = false;
    double spacing = 0.0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--demi") {
            demi = true;
        } else if (args[i] == "--spacing") {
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
        std::printf("resize corner\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "svg2png") return svg2png(args);
    if (command == "measure") return measure(args);
    if (command == "hit") return hit(args);
    if (command == "lower-band") return panel_tool::lower_band(args, number);
    if (command == "keyboard" || command == "drops" || command == "notes") return (command == "keyboard" ? panel_tool::keyboard : command == "drops" ? panel_tool::drops : panel_tool::notes)(args, number);
    if (command == "face" || command == "layer") return (command == "face" ? panel_tool::face : panel_tool::layer)(args, number);
    if (command == "panel" || command == "quality") return (command == "panel" ? panel_tool::panel : panel_tool::quality)(args, number);
    if (command == "drawer") return panel_tool::drawer(args, number);
    if (command == "pictures" || command == "picture") return pictures_command(command, args);
    return usage();
}
