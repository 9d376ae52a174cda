#pragma once
// Per-thread choice between the full-precision exponential (maths::exp) and a
// cheaper table exponential. The voice sets FAST around each part of its
// work (clear at the highest quality, set otherwise); every device law
// evaluates its exponentials through ulp::exp, so one solver serves every
// quality and every thread keeps its own setting without synchronisation.
//
// FAST uses the initial-exec thread-local model: it lives in the static TLS
// block that every thread gets when it starts, so the first tick on a new host
// audio thread reaches it at a fixed offset from the thread pointer, without
// a call to __tls_get_addr and without the lazy allocation that call can make
// for a module loaded with dlopen. (One byte of the static TLS reserve.)
//
// Also here: the scoped flush-to-zero guard the voices put around their
// per-sample work.
#include <bit>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "zt41/maths.hpp"

namespace zt41::ulp {

// True: ulp::exp uses the table method. False on every new thread.
extern constinit thread_local bool FAST __attribute__((tls_model("initial-exec")));

// 2^(i/64) for i = 0 .. 63.
extern const double TABLE[64];

// Arguments with |x| >= LIMIT always go to maths::exp: below it the exponent
// adjustment of table_exp stays inside the normal range.
inline constexpr double LIMIT = 700.0;

// e^x by a 64-entry table and a degree-5 polynomial, within a few units in
// the last place of maths::exp. Contract: |x| < LIMIT, x not NaN.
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
// maths::exp otherwise.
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

// Flush-to-zero and denormals-are-zero for the guard's lifetime; the caller's
// mode is restored afterwards. Every per-sample voice path runs under one, for
// two reasons: a decaying state (a high-pass, a ladder stage, a resampler's
// history) would otherwise spend seconds in the subnormal range, where every
// operation costs tens of times more, so a dying note would cost more than a
// sounding one on a thread without flush-to-zero; and the voice's output must
// not depend on the mode of the thread that happens to call it. The engine's
// threads set the same mode, so under them the guard only reads the control
// register. Flushing state values at the control update would have to find
// every decaying state by hand; the guard covers them all.
class FlushScope {
public:
  FlushScope() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    if ((saved_ & BITS) != BITS) _mm_setcsr(saved_ | BITS);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    if ((fpcr & BITS) != BITS) asm volatile("msr fpcr, %0" : : "r"(fpcr | BITS));
#endif
  }
  ~FlushScope() {
#if defined(__x86_64__) || defined(__i386__)
    if ((saved_ & BITS) != BITS) _mm_setcsr(saved_);
#elif defined(__aarch64__)
    if ((saved_ & BITS) != BITS) asm volatile("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  FlushScope(const FlushScope&) = delete;
  FlushScope& operator=(const FlushScope&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned BITS = 0x8040u; // MXCSR FTZ (bit 15) and DAZ (bit 6)
  unsigned saved_ = 0;
#else
  static constexpr std::uint64_t BITS = std::uint64_t{1} << 24; // FPCR FZ
  std::uint64_t saved_ = BITS;
#endif
};

} // namespace zt41::ulp
