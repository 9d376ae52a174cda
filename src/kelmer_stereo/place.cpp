/*
 * Turns a voice index into a spread value, that into a position, and the position into a pair of
 * gains. The position takes its side from the sign of the spread, and its distance runs from inner
 * to 1 with the spread's size before width scales it. Pairs skip the index and mirror one distance
 * about the centre.
 */
#include "kelmer_stereo/place.hpp"

#include <algorithm>
#include <cmath>

namespace kelmer_stereo::place {
namespace {

constexpr double GOLDEN = 0.6180339887498948;
constexpr double HALF_PI = 1.5707963267948966;
constexpr double SQRT2 = 1.4142135623730951;

// Equal-power pan of u in 0..1 (0 left, 1 right).
std::pair<float, float> pan_unit(double u) noexcept {
  // Negated so that NaN, which fails every ordered comparison, also becomes 0.
  if (!(u >= 0.0)) u = 0.0;
  if (u > 1.0) u = 1.0;
  return {static_cast<float>(SQRT2 * std::cos(u * HALF_PI)), static_cast<float>(SQRT2 * std::sin(u * HALF_PI))};
}

} // namespace

std::uint64_t effective_count(std::uint64_t count) noexcept { return std::clamp<std::uint64_t>(count, 2, 10); }

double spread(bool golden, std::uint64_t index, std::uint64_t count) noexcept {
  const std::uint64_t m = effective_count(count);
  const std::uint64_t i = index % m;
  if (golden) {
    const double x = static_cast<double>(i) * GOLDEN + 0.5;
    // Index 0 gives x = 0.5 and so 0; index 1 gives x = 1.118, fraction 0.118, and so about
    // -0.764.
    return 2.0 * (x - std::trunc(x)) - 1.0;
  }
  // Symmetric pairs: the first pair on the edges, the second at rank m / 4,
  // the others filling the remaining ranks in order; an odd count's last
  // voice in the centre.
  if (i >= (m & ~std::uint64_t{1})) return 0.0;
  const std::uint64_t h = i / 2;
  const std::uint64_t q = m / 4;
  // With m = 8, q is 2 and pairs 0, 1, 2, 3 take ranks 0, 2, 1, 3, giving distances 1, 3/7, 5/7
  // and 1/7.
  const std::uint64_t k = h == 0 ? 0 : h == 1 ? q : (q >= h ? h - 1 : h);
  const double r = 1.0 - 2.0 * static_cast<double>(k) / static_cast<double>(m - 1);
  return i % 2 == 0 ? -r : r;
}

double voice_at(bool golden, std::uint64_t index, std::uint64_t count, double width, double inner) noexcept {
  const double g = spread(golden, index, count);
  double s;
  if (std::isnan(g)) {
    s = g;
  } else if (g == 0.0) {
    // A centred voice has no sign, so index parity picks its side; with inner above 0 it leaves
    // the centre.
    s = (index % effective_count(count)) % 2 == 1 ? 1.0 : -1.0;
  } else {
    s = g > 0.0 ? 1.0 : -1.0;
  }
  return (width * s) * (inner + (1.0 - inner) * std::fabs(g));
}

std::pair<float, float> pan(double position) noexcept { return pan_unit(position * 0.5 + 0.5); }

std::pair<float, float> voice_gains(bool golden, std::uint64_t index, std::uint64_t count, double width,
                                    double inner) noexcept {
  if (!(width > 0.0)) return {1.0f, 1.0f};
  return pan(voice_at(golden, index, count, width, inner));
}

double Placement::pair(bool golden, std::uint64_t index, std::uint64_t count) noexcept {
  return std::fabs(spread(golden, index, count));
}

std::array<float, 4> pair_gains(double width, double inner, double distance) noexcept {
  // Halved because pan_unit spans 0..1 around 0.5: width 1 and distance 1 give s = 0.5, the two
  // edges.
  const double s = width * (inner + (1.0 - inner) * distance) * 0.5;
  const auto [l1, r1] = pan_unit(0.5 + s);
  const auto [l2, r2] = pan_unit(0.5 - s);
  return {l1, r1, l2, r2};
}

} // namespace kelmer_stereo::place
