#pragma once
// A broken invariant of the panel's drawing (built-in data that does not
// decode, a size that must be positive): the message goes to the error
// stream and the program stops.
#include <cstdio>
#include <cstdlib>

namespace zt41_panel {

[[noreturn]] inline void stop(const char* message) {
    std::fprintf(stderr, "zt41_panel: %s\n", message);
    std::abort();
}

} // namespace zt41_panel
