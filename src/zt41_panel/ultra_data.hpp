#pragma once
// Plain data of the QUALITY window's layer parts: glows composited by the
// renderer and the parts it rasterises directly. Drawing them is the QUALITY
// window's own module; these records only describe and compare them.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zt41_panel::ultra {

// A glow: blue light (ULTRA) or amber, and its kind (0 flare, 1 halo, 2 spill).
struct Glow {
    bool blue = false;
    std::uint8_t kind = 0;
    friend bool operator==(const Glow&, const Glow&) = default;

    // The glow's SVG text, centred on the origin (window units).
    std::string svg() const;
};

// A point of the window, window units.
struct Spot {
    double x = 0, y = 0;
    friend bool operator==(const Spot&, const Spot&) = default;
};

// One lightning streak: its main polyline, its branch polylines, its end point
// and its intensity.
struct Streak {
    std::vector<Spot> main;
    std::vector<std::vector<Spot>> branches;
    Spot end;
    double intensity = 0;
    friend bool operator==(const Streak&, const Streak&) = default;
};

// A black disc of radius 50 at the given opacity.
struct Dim {
    double opacity = 0;
    friend bool operator==(const Dim&, const Dim&) = default;
};

// The iris at the given openness.
struct Iris {
    double openness = 0;
    friend bool operator==(const Iris&, const Iris&) = default;
};

// The streaks that show, drawn with a stroke scale and a strength.
struct Streaks {
    std::vector<Streak> streaks;
    double stroke_scale = 1;
    double strength = 0;
    friend bool operator==(const Streaks&, const Streaks&) = default;
};

// A part of the window rasterised without SVG.
using Drawn = std::variant<Dim, Iris, Streaks>;

} // namespace zt41_panel::ultra
