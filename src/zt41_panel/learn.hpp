#pragma once
// Floating elements drawn over the main panel: the dashed ring around the
// control that learn or a menu is about, pop-up menus and boxed notes. Sizes
// are panel units; menus and notes are plain values the editor rebuilds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"
#include "zt41_panel/fonts.hpp"

namespace zt41_panel::learn {

// The colour of a note line.
enum class Tone : std::uint8_t { Plain = 0, Accent = 1, Muted = 2, Gold = 3 };

struct Extent {
    double width, height;
    friend bool operator==(const Extent&, const Extent&) = default;
};

struct Rect {
    double x0, y0, x1, y1;
};

struct MenuHit {
    enum class Kind : std::uint8_t { Outside, Inside, Item };
    Kind kind;
    std::size_t item = 0;
    friend bool operator==(const MenuHit&, const MenuHit&) = default;
};

struct Menu {
    double x = 0, y = 0; // top-left corner on the panel
    double size = 0;     // item text size s; every measure is a multiple of it
    std::string title;
    std::vector<std::pair<std::string, bool>> items; // text, enabled
    std::vector<std::size_t> headings;               // items that are headings
    std::vector<std::size_t> checked;                // items with a check mark
    std::optional<std::size_t> hovered;

    friend bool operator==(const Menu&, const Menu&) = default;

    // Width and height at the menu's size.
    Extent extent(const fonts::Fonts& fonts) const;
    // The menu shrunk to fit the rectangle if needed and moved to (x, y), kept
    // inside it (the top-left edge wins when it still does not fit).
    Menu placed(const fonts::Fonts& fonts, Rect rect, double x, double y) const;
    // What a point of the panel is on: outside, on the menu, or on an item.
    MenuHit hit(const fonts::Fonts& fonts, double px, double py) const;
};

struct Note {
    double x = 0, y = 0; // the point the note stands above
    double size = 0;
    std::vector<std::pair<std::string, Tone>> lines;

    friend bool operator==(const Note&, const Note&) = default;

    Extent extent(const fonts::Fonts& fonts) const;
};

// The point just above a control, from which menus open and notes stand.
controls::Point above(const controls::Control& control);

// The point a hover tip of `text` at size `size` stands above, moved from
// (x, y) as little as needed to keep its box inside the face (0..3108 wide,
// never above the top), as notes are kept: a tip wider than the face starts
// at its left edge. Non-finite input counts as 0.
controls::Point tip_inside(const fonts::Fonts& fonts, std::string_view text, double x, double y, double size);

// A dashed amber ring around a rectangle relative to a centre.
art::Layer ring_around(Rect rect, double x, double y);
art::Layer menu(const fonts::Fonts& fonts, const Menu& menu);
art::Layer note(const fonts::Fonts& fonts, const Note& note);

} // namespace zt41_panel::learn
