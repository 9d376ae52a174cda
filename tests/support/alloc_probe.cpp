/*
 * Routes the replaced allocation operators through one counting function and their deletes to
 * free. The flag and the running total belong to each thread, and a probe reports the difference
 * from the total at its start, so other threads do not disturb it.
 */
#include "support/alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local bool armed = false;
thread_local std::size_t allocations = 0;

void* counted_alloc(std::size_t size, std::size_t align) {
  if (armed) ++allocations;
  // malloc(0) may return null, which would be taken for a failure below.
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
} // namespace

namespace zt41_test {
// Saving the earlier state lets probes nest: when an inner one ends, the outer keeps counting.
AllocProbe::AllocProbe() noexcept : start_(allocations), was_armed_(armed) { armed = true; }
AllocProbe::~AllocProbe() { armed = was_armed_; }
std::size_t AllocProbe::count() const noexcept { return allocations - start_; }
} // namespace zt41_test

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, std::size_t(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The throw must not leave a noexcept function, so failure becomes null.
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
