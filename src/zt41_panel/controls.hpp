#pragma once
// The face's coordinates and the constant table of its 55 controls: the single
// source of every control's order, kind, look, size, host parameter id, name
// and position. Positions are panel units (the face is 3108 x 1775, x right,
// y down), relative to the origin of the part of the face the control sits on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zt41_panel::controls {

enum class Kind : std::uint8_t { Knob = 0, Rotary = 1, Rocker = 2, Lever = 3, Wheel = 4 };

struct Point {
    double x, y;
};

// Origins of the face's parts: 0 main panel, 1 left cheek beside the keyboard,
// 2 lower band.
inline constexpr std::array<Point, 3> part_origins{{{0, 130}, {42, 1003}, {0, 0}}};

struct Control {
    Kind kind;
    // Knobs: dial scale (6 = VOICES, snapping to eighths). Rotaries: 0 range
    // legends, 1 waveforms of oscillators 1 and 2, 2 waveforms of oscillator 3.
    // Rockers: cap colour (0 blue, 1 red, 2 black, 3 ivory). Levers: bit 0 set
    // = horizontal. Wheels: 0 pitch, 1 modulation.
    std::uint8_t style;
    // Knobs: 1 = large. Rockers: 0 upright, 1 turned -90 deg, 2 turned 90 deg.
    // Wheels: 1 = the pitch wheel (drawn with the live wheel offset).
    std::uint8_t flag;
    double w, h;           // box in panel units where the kind has one, else 0
    std::string_view id;   // host parameter id
    std::string_view label; // full name in capitals
    double x, y;           // centre relative to the part origin
    std::uint8_t part;

    // Centre on the face (part origin included).
    constexpr Point centre() const noexcept {
        return {x + part_origins[part].x, y + part_origins[part].y};
    }
};

inline constexpr std::size_t count = 55;

// The table, in its fixed order; row indices are used everywhere.
extern const std::array<Control, count> table;

// Values of all controls in table order: each the host parameter's normalized
// value 0..1.
using Values = std::array<double, count>;

// The first row whose id equals id byte for byte; none for an unknown id.
std::optional<std::size_t> index(std::string_view id) noexcept;

// True unless EXTERNAL INPUT is on (value >= 0.5) with a volume above 0: only
// then does the FEEDBACK knob have an effect.
bool feedback_silent(const Values& values) noexcept;

} // namespace zt41_panel::controls
