#pragma once
// Denormal flush-to-zero (and denormals-are-zero) for the scope of one host
// call: switched on at entry when it was off, and switched off again at exit
// only in that case. One guard per rendered block.
#include <cstdint>
#include <xmmintrin.h>

namespace hostwire::wrapper {

// MXCSR bits: flush-to-zero (15) and denormals-are-zero (6).
inline constexpr std::uint32_t kFtzBits = (1u << 15) | (1u << 6);

// Whether the calling thread flushes denormal results to zero.
inline bool flush_to_zero_on() noexcept { return (_mm_getcsr() & (1u << 15)) != 0; }

class FtzGuard {
public:
  FtzGuard() noexcept : was_on_(flush_to_zero_on()) {
    if (!was_on_) _mm_setcsr(_mm_getcsr() | kFtzBits);
  }
  ~FtzGuard() {
    if (!was_on_) _mm_setcsr(_mm_getcsr() & ~kFtzBits);
  }
  FtzGuard(const FtzGuard&) = delete;
  FtzGuard& operator=(const FtzGuard&) = delete;

private:
  bool was_on_;
};

} // namespace hostwire::wrapper
