/*
 * Turns pointer and scroll input into control values without keeping any state. The row that hit
 * reports selects the Control that drag, click and step work on. Each of these switches on the
 * kind and returns a normalized value, or none where the gesture does not apply. Stepped controls
 * get only values on their stops, whatever value comes in.
 */
#include "zt41_panel/interact.hpp"

#include <cmath>
#include <numbers>

namespace zt41_panel::interact {

using controls::Control;
using controls::Kind;

namespace {

// Clamps to lo..hi; NaN gives lo, so no NaN ever leaves as a value.
inline double clamp(double v, double lo, double hi) noexcept { return std::fmin(std::fmax(v, lo), hi); }
inline double unit(double v) noexcept { return clamp(v, 0.0, 1.0); }
// Rounding is to the nearest integer with halves away from zero throughout.
inline double round(double v) noexcept { return std::round(v); }

// Whole position 0..5 nearest to a value; 0.5 scales to 2.5 and rounds to 3.
inline double rotary_position(double value) noexcept { return round(unit(value) * 5.0); }

} // namespace

controls::Point legend_spot(const art::Layout& layout, std::uint8_t style, int k) noexcept {
    const double r = layout.radii[style][k];
    const double a = art::legend_angle(k) * std::numbers::pi / 180.0;
    // The angle runs clockwise from straight up, so x takes the sine and y the negated cosine.
    // Radius 100 at k = 0 (-83.75 degrees) gives (-99.41, -10.89).
    return {round(100.0 * r * std::sin(a)) / 100.0, round(-100.0 * r * std::cos(a)) / 100.0};
}

std::optional<PanelHit> hit(const art::Layout& layout, double x, double y) noexcept {
    for (std::size_t row = 0; row < controls::count; ++row) {
        const Control& c = controls::table[row];
        const controls::Point centre = c.centre();
        const double dx = x - centre.x, dy = y - centre.y;
        switch (c.kind) {
        case Kind::Knob:
            if (std::hypot(dx, dy) <= (c.flag == 1 ? 73.0 : 62.0)) return PanelHit::control(row);
            break;
        case Kind::Rotary:
            // Legends are tested before the body, so a legend box reaching into the 60-unit circle
            // still selects its position.
            for (int k = 0; k < 6; ++k) {
                const controls::Point spot = legend_spot(layout, c.style, k);
                if (std::fabs(dx - spot.x) <= 18.0 && std::fabs(dy - spot.y) <= 14.0)
                    return PanelHit::legend(row, static_cast<std::uint8_t>(k));
            }
            if (std::hypot(dx, dy) <= 60.0) return PanelHit::control(row);
            break;
        case Kind::Rocker:
            if (std::fabs(dx) <= c.w / 2 + 4 && std::fabs(dy) <= c.h / 2 + 4) return PanelHit::control(row);
            break;
        case Kind::Lever:
            if (c.style & 1) {
                if (dx >= -60 && dx <= 64 && dy >= -44 && dy <= 48) return PanelHit::control(row);
            } else if (dx >= -58 && dx <= 28 && std::fabs(dy) <= 64) {
                return PanelHit::control(row);
            }
            break;
        case Kind::Wheel:
            if (std::fabs(dx) <= 63 && std::fabs(dy) <= 138.25) return PanelHit::control(row);
            break;
        }
    }
    if (std::fabs(x - 3023) <= 26 && std::fabs(y - 710) <= 64) return PanelHit::power_switch();
    if (x >= 3018 && x <= 3108 && y >= 1715 && y <= 1775) return PanelHit::resize_corner();
    return std::nullopt;
}

std::optional<double> drag(const Control& control, bool fine, double start, double dx,
                           double dy) noexcept {
    const double scale = fine ? 0.1 : 1.0;
    switch (control.kind) {
    case Kind::Knob: {
        // Moving up makes dy negative and raises the value: 120 units up from 0.25 gives 0.75, or
        // 0.30 with fine.
        const double v = unit(start - dy / 240.0 * scale);
        return control.style == 6 ? round(v * 8.0) / 8.0 : v;
    }
    case Kind::Rotary: {
        // Right and up both count as forward. From position 1, a move of 45 units is 1.5 steps,
        // rounded to 2, giving position 3 and value 0.6; with fine it is one step.
        const double moved = round((dx - dy) / (fine ? 60.0 : 30.0));
        return clamp(rotary_position(start) + moved, 0.0, 5.0) / 5.0;
    }
    case Kind::Wheel: return unit(start - dy / 160.0 * scale);
    case Kind::Rocker:
    case Kind::Lever: return std::nullopt;
    }
    return std::nullopt;
}

double step(const Control& control, bool up, bool fine, double value) noexcept {
    const double d = up ? 1.0 : -1.0;
    switch (control.kind) {
    case Kind::Knob:
        // Style 6 moves by whole eighths and ignores fine: 0.8 snaps to 6, and one step up gives
        // 0.875.
        if (control.style == 6) return clamp(round(unit(value) * 8.0) + d, 0.0, 8.0) / 8.0;
        return unit(value + d * (fine ? 0.002 : 0.02));
    case Kind::Rotary: return clamp(rotary_position(value) + d, 0.0, 5.0) / 5.0;
    // The direction sets the state instead of toggling it, so repeated steps the same way change
    // nothing more.
    case Kind::Rocker: return up ? 1.0 : 0.0;
    case Kind::Lever: return clamp(round(unit(value) * 2.0) + d, 0.0, 2.0) / 2.0;
    case Kind::Wheel: return unit(value + d * (fine ? 0.005 : 0.05));
    }
    return unit(value);
}

std::optional<double> click(const Control& control, double value, double dx, double dy) noexcept {
    switch (control.kind) {
    // The side of the centre picks the direction, with dx = 0 counting as right. The ends clamp
    // and do not wrap around.
    case Kind::Rotary: return clamp(rotary_position(value) + (dx < 0 ? -1.0 : 1.0), 0.0, 5.0) / 5.0;
    case Kind::Rocker: return value < 0.5 ? 1.0 : 0.0;
    case Kind::Lever:
        // Offsets from -16 to 16 select the middle stop. Here right is 1; on an upright lever the
        // upper end is 1, where dy is negative.
        if (control.style & 1) return dx > 16 ? 1.0 : (dx < -16 ? 0.0 : 0.5);
        return dy < -16 ? 1.0 : (dy > 16 ? 0.0 : 0.5);
    case Kind::Knob:
    case Kind::Wheel: return std::nullopt;
    }
    return std::nullopt;
}

} // namespace zt41_panel::interact
