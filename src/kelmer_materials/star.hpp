#pragma once
#include <string>

namespace kelmer_materials {

// SVG path data of a five-pointed star centred on (cx, cy) with outer radius r
// (inner radius 0.42 r), vertex 0 straight up (y grows downwards):
// "M x y L x y ... Z" with numbers in N form, each followed by a blank.
std::string star_path(double cx, double cy, double r);

} // namespace kelmer_materials
