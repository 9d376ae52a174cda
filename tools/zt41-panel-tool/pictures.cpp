/*
 * Runs the two subcommands for the built-in pictures: one checks them and draws a contact sheet,
 * the other writes a single part at a requested size. The dispatcher at the end picks by command
 * name, and both paths end in the same PNG writer. The contact sheet takes the decoded files
 * first, then the parts derived by the picture store. Exit status is 2 for bad arguments and 1 for
 * a failed check, an oversized request or a failed write.
 */
#include "pictures.hpp"

#include <cairo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "canvas/draw.hpp"
#include "canvas/png.hpp"
#include "canvas/svg.hpp"
#include "checks.hpp"
#include "kelmer_materials/paint.hpp"
#include "zt41_panel/fonts.hpp"
#include "zt41_panel/skin.hpp"

namespace {

namespace skin = zt41_panel::skin;

int usage() {
    std::fputs("usage:\n"
               "  zt41-panel-tool pictures OUT.png\n"
               "  zt41-panel-tool picture KIND W H [--frame F] OUT.png   (KIND: 0..29 or a name such as FlutedKnob)\n",
               stderr);
    return 2;
}

// Succeeds only if the whole string is the number: for "12x" parsing stops at the x, so r.ptr is
// not the end and the result is false. An empty string fails too, and so does "-5" when T is
// unsigned.
template <typename T>
bool integer(std::string_view s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

bool write(const canvas::Picture& picture, const std::string& path) {
    picture.flush();
    const cairo_status_t st = cairo_surface_write_to_png(picture.surface(), path.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), cairo_status_to_string(st));
        return false;
    }
    return true;
}

struct Item {
    std::string label;
    canvas::Picture picture;
};

// Every picture at its own size in a grid of labelled cells over a checkerboard.
canvas::Picture contact_sheet(const std::vector<Item>& items) {
    // Each cell leaves 8 px on either side of the 224 px picture area (240 - 224 = 16); below it,
    // rows 178 to 209 of the cell hold the label, whose baseline is at 196.
    constexpr int cell_w = 240, cell_h = 210, fit_w = 224, fit_h = 170, columns = 8;
    // Rounds up, so 9 items give (9 + 7) / 8 = 2 rows.
    const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
    auto sheet = canvas::Picture::make(columns * cell_w, rows * cell_h);
    if (!sheet) return {};
    sheet->fill(canvas::Color::rgb(0x202020));
    std::string labels;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int x0 = static_cast<int>(i % columns) * cell_w, y0 = static_cast<int>(i / columns) * cell_h;
        // The 10 px squares make transparency visible; std::min trims the last column, which
        // starts at 220 and is only 4 px wide.
        for (int y = 0; y < fit_h; y += 10)
            for (int x = 0; x < fit_w; x += 10)
                sheet->fill_rect(x0 + 8 + x, y0 + 8 + y, x0 + 8 + std::min(x + 10, fit_w), y0 + 8 + std::min(y + 10, fit_h),
                                 canvas::Color::rgb(((x + y) / 10) % 2 ? 0x6a6a6a : 0x8a8a8a));
        const canvas::Picture& p = items[i].picture;
        // The 1.0 stops small pictures from being enlarged. A 448x170 picture gets k = 0.5 and
        // becomes 224x85, centred below with offsets 0 and 42; the lower limit of 1 keeps a very
        // thin one from rounding to nothing.
        const double k = std::min({1.0, static_cast<double>(fit_w) / p.width(), static_cast<double>(fit_h) / p.height()});
        const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(p.width() * k)));
        const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(p.height() * k)));
        const canvas::Picture fitted = kelmer_materials::resample(p, w, h);
        canvas::put(*sheet, fitted, x0 + 8 + (fit_w - static_cast<int>(w)) / 2, y0 + 8 + (fit_h - static_cast<int>(h)) / 2);
        // Labels are collected for the whole sheet and rendered once after the loop. They go into
        // the markup as they are, so an item's label must not contain < or &.
        labels += "<text x='" + std::to_string(x0 + 8) + "' y='" + std::to_string(y0 + 196) +
                  "' font-size='13' fill='#e8e8e8'>" + items[i].label + " " + std::to_string(p.width()) + "x" +
                  std::to_string(p.height()) + "</text>";
    }
    const zt41_panel::fonts::Fonts fonts;
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(sheet->width()) +
                            "' height='" + std::to_string(sheet->height()) + "'>" + labels + "</svg>";
    // If the text cannot be parsed, the sheet is still returned, just without labels.
    if (const auto doc = canvas::svg::Document::parse(svg, fonts.database(), zt41_panel::fonts::family)) doc->render(*sheet);
    return std::move(*sheet);
}

int pictures(const std::vector<std::string_view>& args) {
    if (args.size() != 1) return usage();
    std::vector<Item> items;
    bool all_pass = true;
    for (std::size_t i = 0; i < skin::file_count; ++i) {
        const auto file = static_cast<skin::File>(i);
        const auto bytes = skin::file_bytes(file);
        const picture_checks::Report report = picture_checks::check(file, bytes);
        all_pass = all_pass && report.pass();
        std::printf("%s\n", picture_checks::line(report).c_str());
        // A file that does not decode is left off the sheet, but the same decoding has already
        // failed its check, so the exit status still reports it.
        if (auto p = canvas::decode_png(bytes)) items.push_back({std::string(skin::files[i].name), std::move(*p)});
    }
    // The derived parts, as the store holds them.
    const skin::Pictures store = skin::Pictures::load();
    items.push_back({"face (tinted)", store.face()});
    for (const skin::Kind k : {skin::Kind::CreamRocker, skin::Kind::DarkJewel, skin::Kind::FlutedCap,
                               skin::Kind::LargeCap, skin::Kind::PointerCap})
        items.push_back({std::string(skin::kind_name(k)), store.source(k)});
    for (std::uint8_t f = 0; f < skin::Pictures::hamster_frames; ++f)
        items.push_back({"Hamster " + std::to_string(f), store.source({skin::Kind::Hamster, f})});
    const canvas::Picture sheet = contact_sheet(items);
    if (sheet.empty() || !write(sheet, std::string(args[0]))) return 1;
    std::printf("%s\n", all_pass ? "all checks PASS" : "some checks FAIL");
    return all_pass ? 0 : 1;
}

int picture(const std::vector<std::string_view>& args) {
    std::vector<std::string_view> pos;
    unsigned frame = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--frame") {
            // The frame is narrowed to std::uint8_t further down, where 256 would turn into 0.
            if (i + 1 >= args.size() || !integer(args[i + 1], frame) || frame > 255) return usage();
            ++i;
        } else {
            pos.push_back(args[i]);
        }
    }
    unsigned kind = skin::kind_count, w = 0, h = 0;
    if (pos.size() != 4 || !integer(pos[1], w) || !integer(pos[2], h)) return usage();
    if (!integer(pos[0], kind))
        for (unsigned k = 0; k < skin::kind_count; ++k)
            if (skin::kind_name(static_cast<skin::Kind>(k)) == pos[0]) kind = k;
    if (kind >= skin::kind_count) {
        std::fprintf(stderr, "%.*s: not a picture kind\n", static_cast<int>(pos[0].size()), pos[0].data());
        return usage();
    }
    // Cairo's image surfaces go no further than 32767 pixels a side.
    if (w > 32767 || h > 32767) {
        std::fprintf(stderr, "%u x %u: larger than a picture can be\n", w, h);
        return 1;
    }
    skin::Pictures store = skin::Pictures::load();
    const canvas::Picture& p = store.part({static_cast<skin::Kind>(kind), static_cast<std::uint8_t>(frame)}, w, h);
    return write(p, std::string(pos[3])) ? 0 : 1;
}

} // namespace

int pictures_command(std::string_view command, const std::vector<std::string_view>& args) {
    return command == "pictures" ? pictures(args) : picture(args);
}
