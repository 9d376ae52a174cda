#pragma once
// The `panel` and `quality` commands of zt41-panel-tool.
#include <string_view>
#include <vector>

#include "face.hpp"

namespace panel_tool {

int panel(const std::vector<std::string_view>& args, const Number& number);
int quality(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
