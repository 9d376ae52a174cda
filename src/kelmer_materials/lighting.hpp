#pragma once
// Lit and unlit amber button caps made from one cap picture: the cap's own
// texture modulates a level that is brightest along its centre line, and the
// caller's colour functions turn levels into linear colours.
#include <functional>

#include "canvas/picture.hpp"
#include "kelmer_materials/tables.hpp"

namespace kelmer_materials {

struct Lighting {
    canvas::Picture lit;
    canvas::Picture unlit;
};

// Level (single precision) to linear colour.
using LevelColour = std::function<Linear(float)>;

// Widens the cap by factor (the lower band passes 2.5), then for every pixel
// with alpha > 0 computes the lit and unlit levels from the cap's shape and
// texture and writes translucent(colour(level), alpha); transparent pixels
// stay as they are. A cap that widens to nothing stops with "a cap".
Lighting lighting(const canvas::Picture& cap, const LevelColour& lit, const LevelColour& unlit,
                  double factor);

} // namespace kelmer_materials
