#pragma once
// Sets the calling thread's flush-to-zero and denormals-are-zero mode for a
// scope, for tests that check a voice behaves the same whatever its caller's
// mode. Only x86 has the mode bits here; elsewhere `available` is false.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace zt41_test {

class FlushMode {
public:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr bool available = true;
  explicit FlushMode(bool on) noexcept : saved_(_mm_getcsr()) { _mm_setcsr(on ? saved_ | BITS : saved_ & ~BITS); }
  ~FlushMode() { _mm_setcsr(saved_); }
  // The thread's control bits (the status flags masked off), to check that a
  // callee restored them.
  static unsigned word() noexcept { return _mm_getcsr() & ~0x3Fu; }

private:
  static constexpr unsigned BITS = 0x8040u;
  unsigned saved_;
#else
  static constexpr bool available = false;
  explicit FlushMode(bool) noexcept {}
  static unsigned word() noexcept { return 0; }
#endif
public:
  FlushMode(const FlushMode&) = delete;
  FlushMode& operator=(const FlushMode&) = delete;
};

} // namespace zt41_test
