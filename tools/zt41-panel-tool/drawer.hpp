#pragma once
// The `drawer` command of zt41-panel-tool: draws the drawer for scenes read
// from JSON files, times it, and prints hit tests, screen items and pixels.
#include <string_view>
#include <vector>

#include "face.hpp"

namespace panel_tool {

int drawer(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
