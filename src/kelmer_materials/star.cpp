/*
 * Walks ten vertices at 36-degree steps, even ones on the outer radius and odd ones on the inner,
 * and closes the path.
 */
#include "kelmer_materials/star.hpp"

#include <cmath>
#include <numbers>

#include "kelmer_materials/number.hpp"

namespace kelmer_materials {

std::string star_path(double cx, double cy, double r) {
    std::string s;
    for (int i = 0; i < 10; ++i) {
        // The -pi/2 puts vertex 0 at (cx, cy - r).
        const double angle = i * std::numbers::pi / 5.0 - std::numbers::pi / 2.0;
        const double radius = i % 2 == 0 ? r : 0.42 * r;
        s += i == 0 ? "M" : "L";
        N{cx + radius * std::cos(angle)}.append_to(s);
        s += ' ';
        N{cy + radius * std::sin(angle)}.append_to(s);
        s += ' ';
    }
    s += 'Z';
    return s;
}

} // namespace kelmer_materials
