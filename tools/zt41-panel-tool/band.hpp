#pragma once
// The lower band's commands of zt41-panel-tool: `keyboard`, `drops`, `lower-band`, `notes`.
#include <string_view>
#include <vector>

#include "face.hpp"

namespace panel_tool {

int keyboard(const std::vector<std::string_view>& args, const Number& number);
int drops(const std::vector<std::string_view>& args, const Number& number);
int lower_band(const std::vector<std::string_view>& args, const Number& number);
int notes(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
