#pragma once
// Per-thread choice between the library exponential and a cheaper table
// exponential. The voice sets FAST around each part of its work (clear at the
// highest quality, set otherwise); every device law evaluates its exponentials
// through ulp::exp, so one solver serves every quality and every thread keeps
// its own setting without synchronisation.
#include <bit>
#include <cstdint>

#include "zt41/maths.hpp"

namespace zt41::ulp {

// True: ulp::exp uses the table method. False on every new thread.
extern constinit thread_local bool FAST;

// 2^(i/64) for i = 0 .. 63.
extern const double TABLE[64];

// Arguments with |x| >= LIMIT always go to the library: below it the exponent
// adjustment of table_exp stays inside the normal range.
inline constexpr double LIMIT = 700.0;

// e^x by a 64-entry table and a degree-5 polynomial, within a few units in
// the last place of the library result. Contract: |x| < LIMIT, x not NaN.
inline double table_exp(double x) noexcept {
  constexpr double shifter = 6755399441055744.0; // 1.5 * 2^52
  // n = round(x * 64 / ln 2) lands in the low mantissa bits of t; both t and
  // the shifter share one exponent, so their bit patterns differ by exactly n.
  const double t = x * 92.33248261689366 + shifter;
  const double k = t - shifter;
  const std::int64_t n = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(shifter);
  // r = x - k * ln2/64, with ln2/64 split high + low; |r| <= ln2/128.
  const double r = x + k * -0.01083042468962958 + k * -6.619564634077006e-12;
  const double r2 = r * r;
  const double p = r + r2 * (0.5 + r * 0.16666666666666666) +
                   r2 * r2 * (0.041666666666666664 + r * 0.008333333333333333);
  // n mod 64 (mathematical, also for negative n) picks the table entry;
  // floor(n / 64) (arithmetic shift) is added to the binary exponent.
  const double tab = TABLE[n & 63];
  const double y = tab + p * tab;
  const std::uint64_t shift = static_cast<std::uint64_t>(n >> 6) << 52;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(y) + shift);
}

// e^x: the table method when FAST is set and x is a number with |x| < LIMIT,
// the library exponential otherwise.
inline double exp(double x) noexcept {
  if (FAST && x > -LIMIT && x < LIMIT) return table_exp(x);
  return maths::exp(x);
}

// Saves FAST, sets it for the guard's lifetime and restores the saved value.
class FastScope {
public:
  explicit FastScope(bool fast) noexcept : saved_(FAST) { FAST = fast; }
  ~FastScope() { FAST = saved_; }
  FastScope(const FastScope&) = delete;
  FastScope& operator=(const FastScope&) = delete;

private:
  bool saved_;
};

} // namespace zt41::ulp
