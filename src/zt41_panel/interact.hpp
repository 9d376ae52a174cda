#pragma once
// Pointer functions of the main panel: what lies under a point, and the new
// value of a control after a drag, a click or one step. Positions and
// movements are panel units; values are normalized 0..1.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zt41_panel/art.hpp"
#include "zt41_panel/controls.hpp"

namespace zt41_panel::interact {

struct PanelHit {
    enum class Kind : std::uint8_t {
        Control,      // the body of table row `row`
        Legend,       // legend `position` (0..5) of the rotary switch at `row`
        PowerSwitch,  // the main panel's power switch
        ResizeCorner, // the window's resize corner
    };
    Kind kind;
    std::size_t row = 0;
    std::uint8_t position = 0;

    static constexpr PanelHit control(std::size_t row) { return {Kind::Control, row, 0}; }
    static constexpr PanelHit legend(std::size_t row, std::uint8_t k) { return {Kind::Legend, row, k}; }
    static constexpr PanelHit power_switch() { return {Kind::PowerSwitch, 0, 0}; }
    static constexpr PanelHit resize_corner() { return {Kind::ResizeCorner, 0, 0}; }
    friend bool operator==(const PanelHit&, const PanelHit&) = default;
};

// Centre of legend k of a rotary switch of the given style, relative to the
// switch centre, each coordinate rounded to 1/100 unit.
controls::Point legend_spot(const art::Layout& layout, std::uint8_t style, int k) noexcept;

// The first control (table order) under a point of the face, then the power
// switch, then the resize corner; none elsewhere. The layout must be the one
// of the lettering currently drawn, so that legend spots match the print.
std::optional<PanelHit> hit(const art::Layout& layout, double x, double y) noexcept;

// New value for a pointer pressed on the control at value `start` and moved by
// (dx, dy); none for rockers and levers. fine = the fine-adjust modifier.
std::optional<double> drag(const controls::Control& control, bool fine, double start, double dx,
                           double dy) noexcept;

// Value after one scroll-wheel or arrow-key step up or down.
double step(const controls::Control& control, bool up, bool fine, double value) noexcept;

// Value after a click at offset (dx, dy) from the control's centre on the face;
// none for knobs and wheels.
std::optional<double> click(const controls::Control& control, double value, double dx,
                            double dy) noexcept;

} // namespace zt41_panel::interact
