#pragma once
// The one float-to-integer conversion of the plug-in for values that come from
// outside (sample rates, controller values, host-set counts): range and NaN are
// tested in floating point before the cast, so no value can make it undefined.
#include <concepts>
#include <limits>

namespace zt41_plugin {

// x truncated toward zero into I's range: NaN gives 0, values at or beyond an
// end of the range give that end.
template <std::integral I>
constexpr I saturate(double x) noexcept {
  using L = std::numeric_limits<I>;
  if (!(x == x)) return 0;
  // Both ends are powers of two (or 0), so they convert to double exactly;
  // max + 1 is the first value that no longer fits.
  constexpr double low = static_cast<double>(L::min());
  constexpr double high = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (x <= low) return L::min();
  if (x >= high) return L::max();
  return static_cast<I>(x);
}

} // namespace zt41_plugin
