#pragma once
// The `face` and `layer` commands of zt41-panel-tool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace canvas { class Picture; }

namespace panel_tool {

// Writes a picture as PNG; on failure prints "path: error" and returns false.
bool write_png(const canvas::Picture& picture, const std::string& path);

// The look named on the command line: 0 clean, 1 worn.
std::optional<std::uint8_t> look_of(std::string_view s);

// Reads a finite decimal number; false when the text is not one.
using Number = std::function<bool(std::string_view, double&)>;

int face(const std::vector<std::string_view>& args, const Number& number);
int layer(const std::vector<std::string_view>& args, const Number& number);

} // namespace panel_tool
