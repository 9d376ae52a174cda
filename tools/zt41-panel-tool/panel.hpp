#pragma once
// The `panel` and `quality` commands of zt41-panel-tool.
#include <string_view>
#include <vector>

#include "face.hpp"
#include "zt41_panel/render.hpp"

namespace panel_tool {

// The scene `panel` starts from: power on, wheels at rest, the LO window open.
zt41_panel::render::Scene start_scene();

int panel(const std::vector<std::string_view>& args, const Number& number);
int quality(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
