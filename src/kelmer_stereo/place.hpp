#pragma once
// Where each voice of a UNISON or POLY stack sits in the stereo field, and the
// equal-power gains of a position. Positions depend only on the voice's index,
// the voice count (2..10), WIDTH, INNER and the scatter mode; the editor draws
// the same positions on the panel.
//
// Positions run from -1 (left) to +1 (right); gains are single precision and
// 1 at the centre (sqrt 2 times the usual equal-power law).
// Threading: pure functions, any thread, no allocation.
#include <array>
#include <cstdint>
#include <utility>

namespace kelmer_stereo::place {

// The scatter mode as a one-bit flag: set (`golden`) is CENTER, the
// golden-ratio scatter whose first voice sits at the centre; clear is EVEN,
// the symmetric scatter whose first pair sits at the edges.
struct Placement {
  // Distance from the centre (0..1) of voice `index` of `count` voices: the
  // spread of a DOUBLE pair. The odd voice out of an odd count gives 0.
  static double pair(bool golden, std::uint64_t index, std::uint64_t count) noexcept;
};

// The effective voice count: count clamped to 2..10.
std::uint64_t effective_count(std::uint64_t count) noexcept;

// The spread value of voice `index` (taken modulo the effective count) in
// -1..1 before WIDTH and INNER.
double spread(bool golden, std::uint64_t index, std::uint64_t count) noexcept;

// Position of a voice in [-width, width].
double voice_at(bool golden, std::uint64_t index, std::uint64_t count, double width, double inner) noexcept;

// Equal-power gains (left, right) of a position in -1..1 (clamped; NaN sits
// at the left edge).
std::pair<float, float> pan(double position) noexcept;

// (left, right) gains of a voice; unity when width is not above 0.
std::pair<float, float> voice_gains(bool golden, std::uint64_t index, std::uint64_t count, double width,
                                    double inner) noexcept;

// Gains of a DOUBLE pair at `distance` from the centre: left and right of
// the first voice (to the right of the centre), then of the second (as far
// to the left).
std::array<float, 4> pair_gains(double width, double inner, double distance) noexcept;

} // namespace kelmer_stereo::place
