// A module that throws and catches, linked as the plug-in module is: its
// unwinder finds frame tables through the module's `_dl_find_object`
// stand-in. Loaded by libc_floor_test.cpp.
#include <stdexcept>
#include <string>

namespace {

[[gnu::noinline]] void refuse(int i) {
  if (i >= 0) throw std::runtime_error("refused " + std::to_string(i));
}

} // namespace

// Throws `count` exceptions, each through two frames, and catches them;
// gives how many were caught.
extern "C" [[gnu::visibility("default")]] int libc_floor_probe_throw_and_catch(int count) {
  int caught = 0;
  for (int i = 0; i < count; ++i) {
    try {
      refuse(i);
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  return caught;
}
