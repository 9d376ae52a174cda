// The `face` and `layer` commands of zt41-panel-tool: the static background of
// either look at any scale with pixel probes, and one element's layer record
// with its SVG parts rendered.
#include "face.hpp"

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "canvas/draw.hpp"
#include "canvas/svg.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/render.hpp"

namespace panel_tool {

// Prints the path with cairo's own message on failure. Both commands here and the drawer command
// turn the false into a return value of 1.
bool write_png(const canvas::Picture& picture, const std::string& path) {
    picture.flush();
    const cairo_status_t st = cairo_surface_write_to_png(picture.surface(), path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        std::cerr << path << ": " << cairo_status_to_string(st) << "\n";
        return false;
    }
    return true;
}

// The numbers are used directly by the callers: 0 selects the clean look and 1 the worn one. An
// unknown word gives nullopt, which face() and layer() answer with usage().
std::optional<std::uint8_t> look_of(std::string_view s) {
    if (s == "clean") return 0;
    if (s == "worn") return 1;
    return std::nullopt;
}

namespace {

namespace art = zt41_panel::art;

int usage() {
    std::cerr << "usage:\n"
                 "  zt41-panel-tool face --look clean|worn --lettering std|large --scale S [--svg OUT.svg] "
                 "[--probe X,Y]... OUT.png\n"
                 "  zt41-panel-tool layer --look clean|worn --control ID|power|lamp|overload|plate --value V "
                 "[--live W] [--scale S] OUT.png\n";
    return 2;
}

struct Probe {
    int x, y;
};

} // namespace

int face(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    // Optional, so that a missing --lettering can be told from "std". An unknown word sets
    // nothing; if no other --lettering set it, the check after the loop ends in usage().
    std::optional<bool> large;
    // 0 lies outside the accepted range, which makes --scale required here. In layer() it starts
    // at 1 and may be left out.
    double scale = 0;
    std::string svg_out, png_out;
    std::vector<Probe> probes;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--look" && has_value) {
            look = look_of(args[++i]);
        } else if (a == "--lettering" && has_value) {
            const std::string_view v = args[++i];
            if (v == "std") large = false;
            else if (v == "large") large = true;
        } else if (a == "--scale" && has_value) {
            if (!number(args[++i], scale)) return usage();
        } else if (a == "--svg" && has_value) {
            svg_out = args[++i];
        } else if (a == "--probe" && has_value) {
            const std::string_view v = args[++i];
            const std::size_t comma = v.find(',');
            double x = 0, y = 0;
            if (comma == std::string_view::npos || !number(v.substr(0, comma), x) || !number(v.substr(comma + 1), y))
                return usage();
            // Keeps large values away from the cast below: converting a double that does not fit
            // an int is undefined, and 1e9 still fits in 32 bits.
            if (std::abs(x) > 1e9 || std::abs(y) > 1e9) return usage();
            probes.push_back({static_cast<int>(x), static_cast<int>(y)});
        } else if (png_out.empty() && !a.starts_with("--")) {
            png_out = a;
        } else {
            return usage();
        }
    }
    // The range is written as a negated "inside" test, so a NaN scale fails it as well.
    if (!look || !large || !(scale >= 0.1 && scale <= 4) || png_out.empty()) return usage();

    const zt41_panel::fonts::Fonts fonts;
    const art::Layout layout = art::Layout::measure_in(fonts, *large);
    // The worn look draws the built-in pictures, decoded before the clock starts.
    std::optional<zt41_panel::skin::Pictures> pictures;
    // Stays empty for the clean look, and background() then gets a null pointer. Both optionals
    // are declared outside the if so that they live until the background is drawn.
    std::optional<zt41_panel::render::Materials> materials;
    if (*look == 1) {
        pictures.emplace(zt41_panel::skin::Pictures::load());
        materials.emplace(zt41_panel::render::materials(*pictures));
    }
    const auto start = std::chrono::steady_clock::now();
    const canvas::Picture bg =
        zt41_panel::render::background(*look, layout, scale, fonts, materials ? &*materials : nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The SVG text is put together separately from the picture drawn above: it is measured, and
    // written with --svg, but the PNG comes from bg. For the worn look the printed part follows
    // the overlay and so lies on top of it.
    const std::string body = *look == 0 ? art::background(layout) : art::worn_overlay() + art::printed(layout);
    // The view is the pixel size divided by the scale: a picture 1500 pixels wide at scale 2 gets
    // a view 750 units wide.
    const std::string document = art::document({0, 0, bg.width() / scale, bg.height() / scale},
                                                static_cast<std::uint32_t>(bg.width()),
                                                static_cast<std::uint32_t>(bg.height()), body);
    std::printf("pixels %d x %d\nbackground ms %.1f\nsvg bytes %zu\n", bg.width(), bg.height(), ms, document.size());
    // The probes read pixel memory directly, so pending drawing has to be finished first.
    bg.flush();
    for (const Probe& p : probes) {
        const std::uint32_t w = bg.pixel(p.x, p.y);
        std::printf("probe %d %d: %u %u %u %u\n", p.x, p.y, canvas::red_of(w), canvas::green_of(w), canvas::blue_of(w),
                    canvas::alpha_of(w));
    }
    if (!svg_out.empty()) {
        std::ofstream file(svg_out, std::ios::binary);
        file << document;
        // Also catches a file that could not be opened: the stream stays in its failed state
        // through the output above.
        if (!file) {
            std::cerr << svg_out << ": cannot write\n";
            return 1;
        }
    }
    return write_png(bg, png_out) ? 0 : 1;
}

namespace {

void print_layer(const art::Layer& l) {
    std::printf("anchor %g %g\nbounds %g %g %g %g\n", l.anchor.x, l.anchor.y, l.bounds.x0, l.bounds.y0, l.bounds.x1,
                l.bounds.y1);
    // Sprites are only listed. The kind's name is put into a std::string because %s needs text
    // that ends in a zero byte.
    for (const art::Sprite& s : l.sprites)
        std::printf("sprite kind %s frame %u size %g x %g at %g %g angle %g scale %g opacity %g flip %d %d\n",
                    std::string(zt41_panel::skin::kind_name(s.part.kind)).c_str(), s.part.frame, s.w, s.h, s.x, s.y, s.angle, s.scale, s.opacity, s.flip_x, s.flip_y);
    for (const art::Overlay& o : l.overlays) std::printf("overlay blend %u, %zu bytes\n", o.blend, o.svg.size());
    if (l.wheel) std::printf("wheel %g style %u\n", l.wheel->rotation, l.wheel->style);
    if (l.rocker)
        std::printf("rocker %g %g angle %g on %d\n", l.rocker->length, l.rocker->width, l.rocker->angle,
                    l.rocker->flipped);
    std::printf("svg %zu bytes, top %zu bytes\n", l.svg.size(), l.top.size());
}

// Renders one SVG piece of a layer into a buffer of the slot's size.
std::optional<canvas::Picture> piece(const std::string& text, const art::Layer& l, double s, int px0, int py0, int w,
                                     int h, const zt41_panel::fonts::Fonts& fonts) {
    std::string body;
    // The piece's coordinates are relative to the layer's anchor, so it is moved there first. The
    // document can then use the panel's own coordinates.
    art::write(body, "<g transform='translate({} {})'>{}</g>", l.anchor.x, l.anchor.y, text);
    // Turns the slot's pixels back into panel units. With s = 2, px0 = 37 and w = 21 the view
    // starts at 18.5 and is 10.5 wide, so each unit covers two pixels and the piece fills the
    // buffer exactly.
    const std::string doc = art::document({px0 / s, py0 / s, w / s, h / s}, static_cast<std::uint32_t>(w),
                                          static_cast<std::uint32_t>(h), body);
    const auto parsed = canvas::svg::Document::parse(doc, fonts.database(), zt41_panel::fonts::family);
    if (!parsed) {
        std::cerr << "svg: " << parsed.error() << "\n";
        return std::nullopt;
    }
    auto picture = canvas::Picture::make(w, h);
    if (!picture) return std::nullopt;
    parsed->render(*picture);
    return std::move(*picture);
}

} // namespace

// Picks one element's layer record, prints it, then stacks its SVG parts in a picture just large
// enough for the layer's bounds. Any part that fails to render ends the command with 1 and no PNG.
int layer(const std::vector<std::string_view>& args, const Number& number) {
    std::optional<std::uint8_t> look;
    std::string_view which;
    double value = 0, live = 0, scale = 1;
    // 0 is a valid value, so a separate flag tells whether --value was given. A text that is not a
    // number clears the flag and ends in usage().
    bool has_value = false;
    std::string png_out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool next = i + 1 < args.size();
        if (a == "--look" && next) look = look_of(args[++i]);
        else if (a == "--control" && next) which = args[++i];
        else if (a == "--value" && next) has_value = number(args[++i], value);
        else if (a == "--live" && next) {
            if (!number(args[++i], live)) return usage();
        } else if (a == "--scale" && next) {
            if (!number(args[++i], scale)) return usage();
        } else if (png_out.empty() && !a.starts_with("--")) png_out = a;
        else return usage();
    }
    if (!look || which.empty() || !has_value || !(scale >= 0.1 && scale <= 8) || png_out.empty()) return usage();
    const bool worn = *look == 1;
    art::Layer l;
    // The fixed names are tried before the table of controls. Power and lamp are switches here:
    // 0.5 and above is on. The plate does not use the value, though the check above still asks for
    // one.
    if (which == "power") l = worn ? art::power_worn(value >= 0.5) : art::power(value >= 0.5);
    else if (which == "lamp") l = worn ? art::lamp_worn(value >= 0.5) : art::lamp(value >= 0.5);
    else if (which == "overload") l = worn ? art::overload_worn(value) : art::overload(value);
    else if (which == "plate") l = worn ? art::plate_worn() : art::plate();
    else if (const auto row = zt41_panel::controls::index(which)) {
        const auto& c = zt41_panel::controls::table[*row];
        l = worn ? art::control_worn(c, value, live) : art::control(c, value, live);
    } else {
        std::cerr << which << ": no such control\n";
        return 1;
    }
    // Printed before any rendering, so the record is shown even when a part cannot be drawn.
    print_layer(l);

    // Low edges are rounded down and high edges up, so partly covered pixels are included. An
    // anchor at 10 with bounds from -2.3 to 2.3 at scale 2 runs from 15.4 to 24.6, which gives px0
    // = 15 and w = 10.
    const int px0 = static_cast<int>(std::floor((l.anchor.x + l.bounds.x0) * scale));
    const int py0 = static_cast<int>(std::floor((l.anchor.y + l.bounds.y0) * scale));
    // At least one pixel, so a layer with empty bounds still gets a picture.
    const int w = std::max(static_cast<int>(std::ceil((l.anchor.x + l.bounds.x1) * scale)) - px0, 1);
    const int h = std::max(static_cast<int>(std::ceil((l.anchor.y + l.bounds.y1) * scale)) - py0, 1);
    auto out = canvas::Picture::make(w, h);
    if (!out) return 1;
    const zt41_panel::fonts::Fonts fonts;
    // The order of drawing matters: the main SVG first, then the overlays, which blend with what
    // is already there, and the top part last. Each piece has the full slot size, so it goes on at
    // 0,0.
    if (!l.svg.empty()) {
        const auto p = piece(l.svg, l, scale, px0, py0, w, h, fonts);
        if (!p) return 1;
        zt41_panel::render::put(*out, *p, 0, 0, 1);
    }
    for (const art::Overlay& o : l.overlays) {
        const auto p = piece(o.svg, l, scale, px0, py0, w, h, fonts);
        if (!p) return 1;
        canvas::DrawOptions d;
        // 0 is plain drawing over, 1 is colour dodge, and any other number is drawn as multiply.
        d.blend = o.blend == 0 ? canvas::Blend::SourceOver : o.blend == 1 ? canvas::Blend::ColorDodge
                                                                          : canvas::Blend::Multiply;
        // The piece and the output have the same pixel size, so no smoothing between pixels is
        // needed.
        d.filter = canvas::Filter::Nearest;
        canvas::draw(*out, *p, d);
    }
    if (!l.top.empty()) {
        const auto p = piece(l.top, l, scale, px0, py0, w, h, fonts);
        if (!p) return 1;
        zt41_panel::render::put(*out, *p, 0, 0, 1);
    }
    // Sprites, the wheel and the rocker appear only in the printed record; the PNG holds the SVG
    // parts alone. The position printed is the slot's corner in scaled panel pixels.
    std::printf("pixels %d x %d at %d %d (pictures not drawn)\n", w, h, px0, py0);
    return write_png(*out, png_out) ? 0 : 1;
}

} // namespace panel_tool
