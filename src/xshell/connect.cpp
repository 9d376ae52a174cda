#include "xshell/connect.hpp"
#include "zt41_rt/held.hpp"

#include <mutex>

namespace xshell {

namespace {

// Never destroyed: a window thread may still be opening a connection while
// the process exits.
zt41_rt::held::Mutex& connecting() {
  static zt41_rt::held::Mutex* const mutex = new zt41_rt::held::Mutex{"the X connections' opening"};
  return *mutex;
}

} // namespace

xcb_connection_t* open_connection(const std::string& display, int* screen) {
  const std::lock_guard lock(connecting());
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

} // namespace xshell
