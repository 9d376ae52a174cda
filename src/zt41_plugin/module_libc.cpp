// Linked into the plug-in module only, with -Wl,--wrap for each name below:
// the module's calls of these C library functions come here instead, so that
// it binds no glibc symbol newer than GLIBC_2.34 (see libc_floor.hpp).
#include <cstdint>

#include "zt41_plugin/libc_floor.hpp"

extern "C" {

// glibc 2.35 gave hypot a new symbol version for the same function; the
// original version is the one every glibc has.
double zt41_hypot_original(double x, double y);
__asm__(".symver zt41_hypot_original,hypot@GLIBC_2.2.5");

[[gnu::visibility("hidden")]] double __wrap_hypot(double x, double y) { return zt41_hypot_original(x, y); }

[[gnu::visibility("hidden")]] int __wrap__dl_find_object(void* address, dl_find_object* result) {
  return zt41_plugin::libc_floor::find_object(address, result);
}

[[gnu::visibility("hidden")]] std::uint32_t __wrap_arc4random() { return zt41_plugin::libc_floor::random_word(); }

} // extern "C"
