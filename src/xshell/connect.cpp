#include "xshell/connect.hpp"

#include <mutex>

namespace xshell {

namespace {

// Never destroyed: a window thread may still be opening a connection while
// the process exits.
std::mutex& connecting() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

} // namespace

xcb_connection_t* open_connection(const std::string& display, int* screen) {
  const std::lock_guard lock(connecting());
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

} // namespace xshell
