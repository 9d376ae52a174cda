#include "zt41_plugin/presses.hpp"

namespace zt41_plugin::presses {

bool is_double(const std::optional<PressTime>& previous, const PressTime& now) noexcept {
  if (!previous) return false;
  if (previous->server && now.server) {
    // Unsigned: a difference across the counter's wrap is still the time
    // between them, and a press stamped earlier than the one before it
    // gives a difference near 2^32, far from a double.
    const std::uint32_t apart = *now.server - *previous->server;
    return apart < static_cast<std::uint32_t>(DOUBLE_PRESS.count());
  }
  return now.read >= previous->read && now.read - previous->read < DOUBLE_PRESS;
}

} // namespace zt41_plugin::presses
