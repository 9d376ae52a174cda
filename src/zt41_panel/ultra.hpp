#pragma once
// The QUALITY window above the QUALITY switch: an iris that closes over the
// old content and opens on the new one, a hamster in a wheel (LO), an amber
// (HI) or blue (ULTRA) lamp, and in ULTRA lightning streaks. Turns the
// editor's quantised animation state into the window's layers, as plain SVG
// (clean look) or SVG plus pictures, glows and directly drawn parts (worn).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/picture.hpp"
#include "zt41_panel/art.hpp"
#include "zt41_panel/ultra_data.hpp"

namespace zt41_panel::ultra {

// The window's centre on the face and its inner radius, panel units.
inline constexpr double centre_x = 3023, centre_y = 222, radius = 50;

// The window's animation state, filled by the editor each frame.
struct Opening {
    double lo = 0, hi = 0, ultra = 0; // how far each window is open, 0..1
    bool hidden = false;              // the indicator is off
    double level = 0;                 // smoothed output level 0..1
    double run = 0;                   // how fast the hamster runs 0..1
    std::uint8_t frame = 0;           // running-hamster frame 0..7
    double sleep = 0;                 // sleep fade 0..1
    double wheel_angle = 0;           // degrees
    double ultra_time = 0;            // seconds ULTRA has shone

    friend bool operator==(const Opening&, const Opening&) = default;

    // The window's progress: lo if open, else ultra if open, else hi.
    double progress() const noexcept;
};

// The four look values of a progress x (clamped to 0..1).
struct Look {
    double iris, pop, settle, lamp;
};
Look look(double x) noexcept;

// One iris blade: the centre of its circle (radius 62.5), the angles (radians)
// where the circle passes through its two aperture vertices, and the sweep.
struct BladeEdge {
    double x, y;
    double a0, a1;
    bool sweep;
};
inline constexpr double blade_radius = 62.5;
std::array<BladeEdge, 8> blade_edges(double iris) noexcept;

// SVG path text of a circular arc from angle a0 to a1 (radians) in the sweep
// direction (true: increasing angle).
std::string arc(bool sweep, double cx, double cy, double r, double a0, double a1);
// The same arc as a rasteriser path, one cubic per quarter turn or less.
canvas::Path arc_path(bool sweep, double cx, double cy, double r, double a0, double a1);
// A full circle of four cubic quarters.
canvas::Path circle(double cx, double cy, double r);
// A solid anti-aliased stroke, butt caps, miter joins (limit 4); colour 0xRRGGBB.
void stroke(canvas::Picture& picture, const canvas::Path* path, std::uint32_t colour,
            const canvas::Transform& transform, double width, double opacity);
// Appends the window's bezel ring.
void ring(std::string& svg);
// A radial glow spot of radius r at (x, y), light blue fading out.
void spot(canvas::Picture& picture, const canvas::Transform& transform, double x, double y, double r,
          double opacity);

// The 32-bit mulberry32 sequence of draws in 0..1.
struct Mulberry32 {
    std::uint32_t state;
    explicit Mulberry32(std::uint32_t seed) noexcept : state(seed) {}
    double next() noexcept;
};

// A lightning polyline by midpoint displacement from start to end; appends
// the points after the start. With branches and depth >= 3, branches may split off.
void bolt(Mulberry32& draws, int depth, std::vector<Spot>& points, std::vector<std::vector<Spot>>* branches,
          Spot start, Spot end);

// Rasterises a drawn part into picture, the window's centre at pixel (x, y),
// scale pixels per unit.
void draw(const Drawn& drawn, canvas::Picture& picture, float x, float y, float scale);

// The window's one layer in the clean look.
art::Layer ultra(const Opening& opening);
// The window's two layers in the worn look: back (SVG) and front (pictures,
// glows and drawn parts).
std::array<art::Layer, 2> ultra_worn(const Opening& opening);

} // namespace zt41_panel::ultra
