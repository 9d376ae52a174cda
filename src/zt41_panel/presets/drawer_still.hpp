#pragma once
// Everything of the drawer that does not depend on its scene, drawn once per
// scale into one picture, the still: face grain, trims, the four screens with
// bezels, glass and unlit dot grids, the headings and the nine keys. Stills
// are shared by every drawer of the process through a list of weak
// references keyed by the scale's bit pattern; the pictures they are made
// from are decoded once per renderer, usually on the loader thread.
//
// Threads: `Pictures::load`, `make_still` and `shared_still` run on the
// loader thread "zt41-drawer" or on the editor's window thread; several may
// run at once. Pictures and stills are read-only once made.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/fonts.hpp"
#include "canvas/picture.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_panel::presets::drawer {

// The drawer's decoded pictures.
struct Pictures {
    canvas::Picture face;   // the warm face grain, 1024 x 1024
    canvas::Picture glass;  // the display glass, smoothed and reduced to a sixth (150 x 84)
    canvas::Picture cap;    // the key cap as decoded, 256 x 255

    // A built-in picture that does not decode stops with "a built-in picture decodes".
    static Pictures load();
};

// Red, green, blue of one pixel, 0..255.
using Rgb = std::array<float, 3>;

// Takes fine banding out of a width x height picture (row-major), first over
// rows, then over columns: every line is scaled by the mean brightness of the
// up to 49 lines around it over its own (when its own is positive), capped at
// 255. A picture whose lines all have one mean is left as it is.
void smooth_glass(std::span<Rgb> pixels, std::size_t width, std::size_t height);

// What the SVG reader is given: the font database and the default family.
struct SvgOptions {
    canvas::FontDb fonts;
    std::string family = "sans-serif";
};

// Reads the body as a document of the target's pixel size whose view box is
// that size over the scale (the body is in drawer units) and draws it over
// the target. Text that does not parse draws nothing.
void svg_over(double scale, canvas::Picture& target, std::string_view body, const SvgOptions& options);

struct Box {
    double x, y, w, h;
};
struct Hole {
    double x, y, w, h, radius;
};
// Appends a soft shadow in five even-odd rings around the hole: the outer
// rectangle grown by -spread .. spread with its radius, each ring at the
// opacity that makes five of them add up to `opacity`.
void soft_shadow(std::string& svg, Box outer, Hole hole, double radius, double spread, double opacity);

// Appends the path data of a rounded rectangle (radius clamped to 0 .. half
// the smaller side), from (x + r, y) clockwise.
void rounded(std::string& svg, double x, double y, double w, double h, double r);

// The still's size at scale s: ceil(s x 3108) x ceil(s x 734), each at least 1.
std::pair<int, int> still_size(double s);

// The face grain's size in the still: 640 units wide, its own proportions.
std::pair<int, int> grain_size(const canvas::Picture& face, double s);

// Draws the still for scale s (positive and finite). Stops with "a frame of
// at least a pixel" when it cannot be made.
canvas::Picture make_still(const Pictures& pictures, double s);

using Still = std::shared_ptr<const canvas::Picture>;

// The still for scale s: one that some drawer still holds, else a new one.
Still shared_still(const Pictures& pictures, double s);

namespace stills {

// The process-wide list of stills: (bit pattern of the scale, weak
// reference), searched and pruned under the lock, never locked while a still
// is made. Never destroyed, since a loader thread may still use it at exit.
struct Shared {
    zt41_rt::held::Mutex lock{"the drawer's shared still"};
    std::vector<std::pair<std::uint64_t, std::weak_ptr<const canvas::Picture>>> entries;
};
Shared& SHARED();

} // namespace stills

} // namespace zt41_panel::presets::drawer
