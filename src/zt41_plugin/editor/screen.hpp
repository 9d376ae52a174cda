#pragma once
// The usable screen: the size of the monitor under the pointer (or the
// primary one, or the first), cut to the desktop's work area, in logical
// pixels. Each call opens an X connection of its own and closes it.
#include <optional>
#include <string>
#include <utility>

namespace zt41_plugin::editor::screen {

// (width, height) in logical pixels (physical / scale; scale 1 when none),
// or none when no display can be reached.
std::optional<std::pair<double, double>> usable(std::optional<double> scale);
// The same on the named display (empty: the DISPLAY environment variable).
std::optional<std::pair<double, double>> usable_on(const std::string& display, std::optional<double> scale);

} // namespace zt41_plugin::editor::screen
