#pragma once
// The usable screen: the size of the monitor under the pointer (or the
// primary one, or the first), cut to the desktop's work area, in logical
// pixels. Each call opens an X connection of its own and closes it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt41_plugin::editor::screen {

// A rectangle of the root window in physical pixels; `primary` marks the
// primary monitor.
struct Box {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// The usable (width, height) in physical pixels: the first monitor holding
// the pointer, else the first primary one, else the first, else `whole`
// (the screen); a work area that overlaps it cuts it to the overlap.
std::pair<std::int64_t, std::int64_t> choose(const std::vector<Box>& monitors,
                                             std::optional<std::pair<std::int64_t, std::int64_t>> pointer,
                                             std::optional<Box> work_area, Box whole);

// (width, height) in logical pixels (physical / scale; scale 1 when none),
// or none when no display can be reached.
std::optional<std::pair<double, double>> usable(std::optional<double> scale);
// The same on the named display (empty: the DISPLAY environment variable).
std::optional<std::pair<double, double>> usable_on(const std::string& display, std::optional<double> scale);

} // namespace zt41_plugin::editor::screen
