#pragma once
// The `face` and `layer` commands of zt41-panel-tool.
#include <functional>
#include <string_view>
#include <vector>

namespace panel_tool {

// Reads a finite decimal number; false when the text is not one.
using Number = std::function<bool(std::string_view, double&)>;

int face(const std::vector<std::string_view>& args, const Number& number);
int layer(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
