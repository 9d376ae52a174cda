#include "zt41/panic.hpp"

#include <cstdio>
#include <cstdlib>

namespace zt41 {

void panic(std::string_view message) noexcept {
  std::fprintf(stderr, "zt41: panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

} // namespace zt41
