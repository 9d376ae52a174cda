#include "zt41/maths.hpp"

#include <bit>
#include <cstdint>
#include <limits>

// Every function here is a fixed sequence of double additions, subtractions,
// multiplications and divisions (round to nearest) plus exact bit
// manipulation, so it returns the same bits on every CPU. Errors stay near
// half a unit in the last place: the reductions carry a low part, exact
// products come from Veltkamp splitting rather than FMA.

namespace zt41::maths {
namespace {

#include "zt41/maths_tables.inc"

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// Adding then subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51
// to the nearest integer.
constexpr double SHIFTER = 0x1.8p52;

// ln 2 / 128 in two parts; the high part has 35 significant bits, so k times
// it is exact for |k| < 2^18.
constexpr double LN2_128_HI = 0x1.62e42fefc0000p-8;
constexpr double LN2_128_LO = -0x1.c610ca86c3899p-44;
constexpr double INV_LN2_128 = 0x1.71547652b82fep+7;
// ln 2 with a 42-bit high part (k times it is exact for |k| < 2^11).
constexpr double LN2_HI = 0x1.62e42fefa3800p-1;
constexpr double LN2_LO = 0x1.ef35793c76730p-45;
// 1 / ln 2 in two parts.
constexpr double INV_LN2_HI = 0x1.71547652b82fep+0;
constexpr double INV_LN2_LO = 0x1.777d0ffda0d24p-56;
// pi / 2 in four parts, the first three of 30 bits (n times each is exact for
// |n| < 2^23).
constexpr double PIO2_1 = 0x1.921fb54800000p+0;
constexpr double PIO2_2 = -0x1.de973dc800000p-31;
constexpr double PIO2_3 = -0x1.9d9cceb800000p-62;
constexpr double PIO2_4 = -0x1.1fc8f8cbb5bf7p-93;
constexpr double TWO_OVER_PI = 0x1.45f306dc9c883p-1;

// 1/n! for n = 0 .. 14 (each n! is exact in a double).
constexpr double INV_FACTORIAL[15] = {
    1.0,           1.0,            1.0 / 2.0,         1.0 / 6.0,           1.0 / 24.0,
    1.0 / 120.0,   1.0 / 720.0,    1.0 / 5040.0,      1.0 / 40320.0,       1.0 / 362880.0,
    1.0 / 3628800.0, 1.0 / 39916800.0, 1.0 / 479001600.0, 1.0 / 6227020800.0, 1.0 / 87178291200.0};

// An unevaluated sum hi + lo.
struct Pair {
  double hi;
  double lo;
};

// a + b = hi + lo exactly, for any a and b.
inline Pair two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a + b = hi + lo exactly, for |a| >= |b| (or a == 0).
inline Pair fast_two_sum(double a, double b) noexcept {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a * b = hi + lo exactly (Dekker, Veltkamp splitting), for |a|, |b| below
// 2^995 and a product clear of the subnormal range.
inline Pair two_prod(double a, double b) noexcept {
  constexpr double split = 134217729.0; // 2^27 + 1
  const double ca = split * a;
  const double ah = ca - (ca - a);
  const double al = a - ah;
  const double cb = split * b;
  const double bh = cb - (cb - b);
  const double bl = b - bh;
  const double p = a * b;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline std::uint64_t bits(double x) noexcept { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) noexcept { return std::bit_cast<double>(b); }
inline double abs(double x) noexcept { return from_bits(bits(x) & 0x7fffffffffffffffull); }
inline double copysign(double x, double s) noexcept {
  return from_bits((bits(x) & 0x7fffffffffffffffull) | (bits(s) & 0x8000000000000000ull));
}

// 2^e for -1022 <= e <= 1023.
inline double pow2(std::int64_t e) noexcept {
  return from_bits(static_cast<std::uint64_t>(e + 1023) << 52);
}

// x = k ln2/128 + r with |r| <= ln2/256 (plus the low part xl folded in), and
// e^r - 1 by its series to r^5 (next term below 2^-60 relative).
struct ExpParts {
  std::int64_t k;
  double p; // e^r - 1
};

inline ExpParts exp_parts(double x, double xl) noexcept {
  const double kd = (x * INV_LN2_128 + SHIFTER) - SHIFTER;
  // kd * LN2_128_HI is exact and close enough to x for an exact subtraction.
  const double r = ((x - kd * LN2_128_HI) - kd * LN2_128_LO) + xl;
  const double r2 = r * r;
  const double p = r + r2 * (0.5 + r * (1.0 / 6.0)) + r2 * r2 * (1.0 / 24.0 + r * (1.0 / 120.0));
  return {static_cast<std::int64_t>(kd), p};
}

// e^(x + xl) for -746 < x < 710 (xl tiny beside x).
double exp_kernel(double x, double xl) noexcept {
  const ExpParts e = exp_parts(x, xl);
  const std::int64_t i = e.k & 127;
  const std::int64_t scale = e.k >> 7; // floor(k / 128)
  const double y = EXP2_HI[i] + (EXP2_LO[i] + EXP2_HI[i] * e.p);
  if (scale > 1023) return (y * 2.0) * pow2(scale - 1);
  if (scale < -1022) return (y * pow2(scale + 600)) * 0x1p-600; // one rounding, subnormal
  return y * pow2(scale);
}

// ln(1 + r) for |r| < 2^-7, r exact: the series to r^10 (next term below
// 2^-73 relative), the first two terms carried in two parts.
Pair log_near_one(double r) noexcept {
  const Pair q = two_prod(r, r);
  const double t =
      r * q.hi *
      (1.0 / 3.0 +
       r * (-1.0 / 4.0 +
            r * (1.0 / 5.0 +
                 r * (-1.0 / 6.0 +
                      r * (1.0 / 7.0 + r * (-1.0 / 8.0 + r * (1.0 / 9.0 + r * (-1.0 / 10.0))))))));
  const Pair s = two_sum(r, -0.5 * q.hi);
  return fast_two_sum(s.hi, (s.lo - 0.5 * q.lo) + t);
}

// ln x in two parts (about 2^-70 relative) for a finite x > 0. x = 2^k z with
// z in [1, 2); z times a table value c ~ 1/z is 1 + r with |r| <= 2^-8, found
// exactly; ln x = k ln2 - ln c + ln(1 + r).
Pair log_pair(double x) noexcept {
  if (x > 1.0 - 0x1p-7 && x < 1.0 + 0x1p-7) return log_near_one(x - 1.0);
  std::int64_t k = 0;
  std::uint64_t ix = bits(x);
  if (ix < 0x0010000000000000ull) { // subnormal: scale into the normal range
    ix = bits(x * 0x1p54);
    k = -54;
  }
  k += static_cast<std::int64_t>(ix >> 52) - 1023;
  const double z = from_bits((ix & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  const std::uint64_t i = (ix >> 45) & 127;
  const Pair zc = two_prod(z, LOG_C[i]);
  const Pair r = two_sum(zc.hi - 1.0, zc.lo); // zc.hi - 1 is exact
  const Pair q = two_prod(r.hi, r.hi);
  const double rh = r.hi;
  const double t =
      rh * q.hi *
      (1.0 / 3.0 +
       rh * (-1.0 / 4.0 + rh * (1.0 / 5.0 + rh * (-1.0 / 6.0 + rh * (1.0 / 7.0 + rh * (-1.0 / 8.0))))));
  const double kd = static_cast<double>(k);
  // k ln2 - ln c + r - r^2/2 in two parts; r^2/2 = q/2 + rh rl (+ rl^2/2).
  const Pair s1 = two_sum(kd * LN2_HI, LOG_HI[i]);
  const Pair s2 = two_sum(s1.hi, rh);
  const Pair s3 = two_sum(s2.hi, -0.5 * q.hi);
  const double lo = ((s1.lo + s2.lo) + s3.lo) + (kd * LN2_LO + LOG_LO[i]) +
                    ((r.lo - 0.5 * q.lo) - rh * r.lo) + t;
  return fast_two_sum(s3.hi, lo);
}

// x = n pi/2 + (hi + lo), |hi + lo| <= about pi/4. Exact reduction for
// |x| < 2^22; beyond that the result stays deterministic but loses accuracy
// (nothing in the voice comes near).
struct Reduced {
  Pair r;
  std::int64_t n;
};

Reduced reduce_pio2(double x) noexcept {
  if (abs(x) <= 0.7853981633974483) return {{x, 0.0}, 0};
  const double nd = (x * TWO_OVER_PI + SHIFTER) - SHIFTER;
  const double t = x - nd * PIO2_1; // exact
  const Pair r1 = two_sum(t, -(nd * PIO2_2));
  const Pair r2 = two_sum(r1.hi, -(nd * PIO2_3));
  const double lo = (r1.lo + r2.lo) - nd * PIO2_4;
  return {two_sum(r2.hi, lo), static_cast<std::int64_t>(nd)};
}

// sin(r + y), |r| <= pi/4, by the series to r^17 (next term below 2^-63).
Pair sin_kernel(Pair a) noexcept {
  const double r = a.hi;
  const double z = r * r;
  const double v = z * r;
  const double p =
      -1.0 / 6.0 +
      z * (1.0 / 120.0 +
           z * (-1.0 / 5040.0 +
                z * (1.0 / 362880.0 +
                     z * (-1.0 / 39916800.0 +
                          z * (1.0 / 6227020800.0 +
                               z * (-1.0 / 1307674368000.0 + z * (1.0 / 355687428096000.0)))))));
  // sin(r + y) = sin r + y cos r, cos r taken as 1 - r^2/2.
  return fast_two_sum(r, v * p + (a.lo - 0.5 * z * a.lo));
}

// cos(r + y), |r| <= pi/4, by the series to r^20 (next term below 2^-72).
Pair cos_kernel(Pair a) noexcept {
  const double r = a.hi;
  const Pair z = two_prod(r, r);
  const double zz = z.hi;
  const double q =
      zz * zz *
      (1.0 / 24.0 +
       zz * (-1.0 / 720.0 +
             zz * (1.0 / 40320.0 +
                   zz * (-1.0 / 3628800.0 +
                         zz * (1.0 / 479001600.0 +
                               zz * (-1.0 / 87178291200.0 +
                                     zz * (1.0 / 20922789888000.0 +
                                           zz * (-1.0 / 6402373705728000.0 +
                                                 zz * (1.0 / 2432902008176640000.0)))))))));
  const double hz = 0.5 * z.hi;
  const double w = 1.0 - hz;
  // cos(r + y) = cos r - y sin r, sin r taken as r.
  return fast_two_sum(w, (((1.0 - w) - hz) - 0.5 * z.lo) + (q - r * a.lo));
}

// (a.hi + a.lo) / (b.hi + b.lo) with one correction step.
double divide(Pair a, Pair b) noexcept {
  const double q = a.hi / b.hi;
  const Pair p = two_prod(q, b.hi);
  return q + (((a.hi - p.hi) - p.lo) + a.lo - q * b.lo) / b.hi;
}

// e^x - 1 in two parts, for -40 < x < 709, x not 0. Near zero the series to
// x^14 (next term below 2^-64 relative), where the table form's reduction
// error would be several ulps of the small result; beyond, (2^(k/128) - 1) +
// 2^(k/128) p with the first difference exact in two parts.
Pair expm1_pair(double x) noexcept {
  if (abs(x) < 0.3) {
    // Estrin's grouping of 1/3! + x/4! + ... + x^11/14!: a short dependency
    // chain (this path serves every small device exponent at ULTRA).
    const double* f = INV_FACTORIAL;
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double x8 = x4 * x4;
    const double c = ((f[3] + x * f[4]) + x2 * (f[5] + x * f[6])) +
                     x4 * ((f[7] + x * f[8]) + x2 * (f[9] + x * f[10])) +
                     x8 * ((f[11] + x * f[12]) + x2 * (f[13] + x * f[14]));
    return fast_two_sum(x, x2 * (0.5 + x * c));
  }
  const ExpParts e = exp_parts(x, 0.0);
  const std::int64_t i = e.k & 127;
  const double scale = pow2(e.k >> 7);
  const double s_hi = EXP2_HI[i] * scale;
  const double s_lo = EXP2_LO[i] * scale;
  const Pair d = two_sum(s_hi, -1.0);
  return fast_two_sum(d.hi, d.lo + (s_lo + s_hi * e.p));
}

} // namespace

double exp(double x) noexcept {
  if (x != x) return x + x;
  if (x >= 710.0) return INF;
  if (x <= -746.0) return 0.0;
  return exp_kernel(x, 0.0);
}

double expm1(double x) noexcept {
  if (x != x) return x + x;
  if (x >= 709.0) return exp(x);
  if (x <= -40.0) return -1.0; // e^-40 is below half an ulp of 1
  if (x == 0.0) return x;       // keeps the sign of zero
  return expm1_pair(x).hi;
}

double log(double x) noexcept {
  if (x != x) return x + x;
  if (x < 0.0) return NAN_;
  if (x == 0.0) return -INF;
  if (x == INF) return x;
  return log_pair(x).hi;
}

// ln(1 + x) as ln u + c/u, where u = 1 + x rounded and c its rounding error.
double log1p(double x) noexcept {
  if (x != x) return x + x;
  if (x < -1.0) return NAN_;
  if (x == -1.0) return -INF;
  if (x == INF) return x;
  if (x == 0.0) return x; // keeps the sign of zero
  if (abs(x) < 0x1p-7) return log_near_one(x).hi;
  const double u = 1.0 + x;
  const double c = abs(x) <= 1.0 ? x - (u - 1.0) : 1.0 - (u - x);
  const Pair l = log_pair(u);
  return l.hi + (l.lo + c / u);
}

double log2(double x) noexcept {
  if (x != x) return x + x;
  if (x < 0.0) return NAN_;
  if (x == 0.0) return -INF;
  if (x == INF) return x;
  const Pair l = log_pair(x);
  const Pair p = two_prod(l.hi, INV_LN2_HI);
  return p.hi + (p.lo + (l.hi * INV_LN2_LO + l.lo * INV_LN2_HI));
}

// x^y = e^(y ln|x|) with ln|x| and the product in two parts, so the result
// keeps its accuracy for |y ln x| up to the overflow limit. The special cases
// follow IEEE 754 (and C's pow).
double pow(double x, double y) noexcept {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (x != x || y != y) return x + y;
  const double ay = abs(y);
  // trunc and fmod are exact operations (no rounding), the same everywhere.
  const bool y_integer = std::trunc(ay) == ay;
  const bool y_odd = y_integer && std::fmod(ay, 2.0) == 1.0;
  const bool negative = bits(x) >> 63;
  const double sign = negative && y_odd ? -1.0 : 1.0;
  const double ax = abs(x);
  if (ax == 0.0) return y < 0.0 ? sign * INF : sign * 0.0;
  if (ay == INF) {
    if (ax == 1.0) return 1.0;
    return (ax < 1.0) == (y > 0.0) ? 0.0 : INF;
  }
  if (ax == INF) return y > 0.0 ? sign * INF : sign * 0.0;
  if (negative && !y_integer) return NAN_;
  const Pair l = log_pair(ax);
  const double estimate = y * l.hi;
  if (estimate >= 710.0) return sign * INF;
  if (estimate <= -746.0) return sign * 0.0;
  // |y| is below 2^63 here (|ln ax| >= 2^-53), so the split cannot overflow.
  const Pair p = two_prod(y, l.hi);
  const Pair s = fast_two_sum(p.hi, p.lo + y * l.lo);
  return sign * exp_kernel(s.hi, s.lo);
}

double sin(double x) noexcept {
  if (abs(x) < 0x1p-26) return x; // also keeps -0
  if (abs(x) == INF || x != x) return x - x;
  const Reduced a = reduce_pio2(x);
  switch (a.n & 3) {
  case 0: return sin_kernel(a.r).hi;
  case 1: return cos_kernel(a.r).hi;
  case 2: return -sin_kernel(a.r).hi;
  default: return -cos_kernel(a.r).hi;
  }
}

double cos(double x) noexcept {
  if (abs(x) < 0x1p-27) return 1.0;
  if (abs(x) == INF || x != x) return x - x;
  const Reduced a = reduce_pio2(x);
  switch (a.n & 3) {
  case 0: return cos_kernel(a.r).hi;
  case 1: return -sin_kernel(a.r).hi;
  case 2: return -cos_kernel(a.r).hi;
  default: return sin_kernel(a.r).hi;
  }
}

double tan(double x) noexcept {
  if (abs(x) < 0x1p-27) return x;
  if (abs(x) == INF || x != x) return x - x;
  const Reduced a = reduce_pio2(x);
  const Pair s = sin_kernel(a.r);
  const Pair c = cos_kernel(a.r);
  if (a.n & 1) return -divide(c, s);
  return divide(s, c);
}

// tanh |x| = 1 - 2 / (m + 2) with m = e^2|x| - 1 for |x| >= 1, and -m / (m + 2)
// with m = e^-2|x| - 1 below; m and the divisions carried in two parts.
double tanh(double x) noexcept {
  if (x != x) return x + x;
  const double ax = abs(x);
  if (ax > 22.0) return copysign(1.0, x); // tanh 22 is 1 within 2^-62
  if (ax < 0x1p-28) return x;
  const Pair m = expm1_pair(ax >= 1.0 ? 2.0 * ax : -2.0 * ax);
  const Pair d = two_sum(m.hi, 2.0);
  const Pair den{d.hi, d.lo + m.lo};
  const double t = ax >= 1.0 ? 1.0 - divide({2.0, 0.0}, den) : divide({-m.hi, -m.lo}, den);
  return copysign(t, x);
}

} // namespace zt41::maths
