/*
 * Builds SVG text by appending to one string: an escaper for free text, and a block of gradients
 * that other markup refers to by id. The helper writes one gradient element with its stops; defs
 * calls it for each fixed gradient, then twice for each rocker colour. Numbers go through N, so
 * they share one format. Nothing is kept between calls, and defs builds its whole block anew each
 * time.
 */
#include "zt41_panel/svg.hpp"

#include <optional>

#include "kelmer_materials/utf8.hpp"

namespace zt41_panel::svg {

// Works on decoded characters rather than bytes, and each return inside the lambda ends one
// character only. The result must not be escaped again: the ampersand of an entity would itself
// become an entity.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    kelmer_materials::utf8::for_each(text, [&](char32_t c) {
        switch (c) {
        case U'&': out += "&amp;"; return;
        case U'<': out += "&lt;"; return;
        case U'>': out += "&gt;"; return;
        case U'"': out += "&quot;"; return;
        case U'\'': out += "&apos;"; return;
        case U'\t':
        case U'\n':
        case U'\r': out += static_cast<char>(c); return;
        default: break;
        }
        // Has to follow the switch, since tab, line feed and carriage return also lie below 0x20
        // and must be let through first. XML 1.0 forbids the characters dropped here.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) return;
        kelmer_materials::utf8::append(out, c);
    });
    return out;
}

namespace {

// An empty opacity leaves the attribute out, which SVG reads as fully opaque.
struct Stop {
    double offset;
    std::string_view colour;
    std::optional<double> opacity;
};

// Inserts its texts as they are, without escaping, so attributes must arrive as finished markup
// that uses single quotes.
void gradient(std::string& out, std::string_view element, std::string_view id,
              std::string_view attributes, std::initializer_list<Stop> stops) {
    out += '<';
    out += element;
    out += " id='";
    out += id;
    out += "' ";
    out += attributes;
    out += '>';
    for (const Stop& s : stops) {
        out += "<stop offset='";
        // Each piece closes the quote the piece before it opened; the last one closes either the
        // colour or the opacity.
        N{s.offset}.append_to(out);
        out += "' stop-color='";
        out += s.colour;
        if (s.opacity) {
            out += "' stop-opacity='";
            N{*s.opacity}.append_to(out);
        }
        out += "'/>";
    }
    out += "</";
    out += element;
    out += '>';
}

} // namespace

std::string defs() {
    constexpr std::string_view lin = "linearGradient";
    constexpr std::string_view rad = "radialGradient";
    constexpr std::string_view diagonal = "x1='0' y1='0' x2='1' y2='1'";
    constexpr std::string_view across = "x1='0' y1='0' x2='1' y2='0'";
    constexpr std::string_view down = "x1='0' y1='0' x2='0' y2='1'";
    std::string out = "<defs>";
    gradient(out, lin, "cap", diagonal, {{0, "#f7f7f2", {}}, {0.45, "#c4c5c1", {}}, {1, "#77786f", {}}});
    gradient(out, rad, "skirt", "cx='0.5' cy='0.5' r='0.5' fx='0.3' fy='0.25'",
             {{0, "#0c0b0b", {}}, {0.55, "#46423e", {}}, {0.8, "#0c0b0b", {}}, {1, "#0c0b0b", {}}});
    gradient(out, rad, "gloss", "",
             {{0, "#f7f7f2", 0.13}, {0.5, "#f7f7f2", 0.05}, {1, "#f7f7f2", 0.0}});
    // A gradient with a single stop paints a flat colour.
    gradient(out, lin, "cap-flat", "", {{0, "#c4c5c1", {}}});
    gradient(out, lin, "cap-shade", diagonal,
             {{0, "#f7f7f2", 0.3}, {0.5, "#c4c5c1", 0.0}, {1, "#77786f", 0.35}});
    gradient(out, rad, "jewel", "fx='0.38' fy='0.34'",
             {{0, "#58231a", {}}, {0.7, "#58231a", {}}, {1, "#050404", {}}});
    gradient(out, lin, "wood-v", across,
             {{0, "#3b2213", {}}, {0.25, "#8d5c37", {}}, {0.7, "#6b4226", {}}, {1, "#3b2213", {}}});
    gradient(out, lin, "wood-h", down, {{0, "#8d5c37", {}}, {0.55, "#6b4226", {}}, {1, "#3b2213", {}}});
    gradient(out, lin, "trim", across, {{0, "#77786f", {}}, {0.4, "#f7f7f2", {}}, {1, "#b5b7b4", {}}});
    gradient(out, lin, "ivory", down, {{0, "#9b927a", {}}, {0.5, "#ded5bc", {}}, {1, "#9b927a", {}}});
    gradient(out, lin, "ivory-sides", across,
             {{0, "#050404", 0.45}, {0.2, "#050404", 0.0}, {0.8, "#050404", 0.0}, {1, "#050404", 0.45}});

    struct Rocker {
        std::string_view name, c1, c2, c3;
    };
    constexpr Rocker rockers[] = {{"blue", "#3d7fb5", "#74acd9", "#285a84"},
                                  {"red", "#dc3918", "#f86c45", "#9c2510"},
                                  {"black", "#0c0b0b", "#46423e", "#0c0b0b"},
                                  {"ivory", "#ded5bc", "#f7f7f2", "#9b927a"}};
    for (const Rocker& r : rockers) {
        // For blue the ids are rk-blue-p and rk-blue-r. The first stays dark up to 35% and then
        // rises to c1; the second has its highlight c2 at 27% and dark edges on both sides.
        const std::string p = "rk-" + std::string(r.name) + "-p";
        const std::string q = "rk-" + std::string(r.name) + "-r";
        gradient(out, lin, p, across, {{0, r.c3, {}}, {0.35, r.c3, {}}, {1, r.c1, {}}});
        gradient(out, lin, q, across,
                 {{0, r.c3, {}}, {0.1, r.c1, {}}, {0.27, r.c2, {}}, {0.5, r.c1, {}}, {0.86, r.c1, {}},
                  {1, r.c3, {}}});
    }
    out += "</defs>";
    return out;
}

} // namespace zt41_panel::svg
